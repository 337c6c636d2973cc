// The session against the real Dovecot of tests/support/with-services (skipped elsewhere).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "imap/session.h"
#include "mailserver_helpers.h"

using namespace vrel;
using namespace vrel::imap;
using vrel::test::MailServer;

namespace {

// Keeps every byte the server sent; with VREL_IMAP_CAPTURE set it is written there, which is
// how the fuzzer's seed replies were taken.
class RecordingTransport final : public ImapTransport {
 public:
  RecordingTransport(std::unique_ptr<ImapTransport> inner, std::string* log) : inner_(std::move(inner)), log_(log) {}
  net::NetResult<std::size_t> read_some(char* buf, std::size_t len) override {
    auto n = inner_->read_some(buf, len);
    if (n) log_->append(buf, *n);
    return n;
  }
  net::NetStatus write_all(std::string_view d) override { return inner_->write_all(d); }
  net::NetStatus start_tls() override { return inner_->start_tls(); }
  void set_read_timeout(net::Millis t) override { inner_->set_read_timeout(t); }
  void close() override { inner_->close(); }

 private:
  std::unique_ptr<ImapTransport> inner_;
  std::string* log_;
};

ConnectRequest request(const std::string& host, std::uint16_t port, const std::string& user, const std::string& pw) {
  ConnectRequest r;
  r.host = host;
  r.port = port;
  r.user = user;
  r.password = pw;
  return r;
}

}  // namespace

TEST(ImapDovecot, LogsInOverStarttlsAndTls) {
  VREL_REQUIRE_MAILSERVER(env);
  // The quote user's password holds a double quote and a backslash.
  for (std::uint16_t port : {env.starttls_port, env.tls_port}) {
    SCOPED_TRACE(port);
    auto s = connect_session(request(env.host, port, env.quote_user, env.quote_password));
    ASSERT_TRUE(s.ok()) << s.error().message;
    EXPECT_TRUE(s->has_capability("MOVE"));
    EXPECT_TRUE(s->has_capability("UIDPLUS"));
    EXPECT_TRUE(s->logout().ok());
  }
  auto nomove = connect_session(request(env.nomove_host, env.nomove_tls_port, env.quote_user, env.quote_password));
  ASSERT_TRUE(nomove.ok()) << nomove.error().message;
  EXPECT_FALSE(nomove->has_capability("MOVE"));
  EXPECT_FALSE(nomove->has_capability("UIDPLUS"));
}

TEST(ImapDovecot, LoginFailures) {
  VREL_REQUIRE_MAILSERVER(env);
  auto wrong = connect_session(request(env.host, env.tls_port, env.quote_user, "fel lösenord"));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), AppError::auth("Inloggningen misslyckades. E-postadressen eller lösenordet stämmer inte."));

  for (std::uint16_t port : {env.starttls_port, env.tls_port}) {
    auto bad_name = connect_session(request(env.wrong_name_host, port, env.quote_user, env.quote_password));
    ASSERT_FALSE(bad_name.ok());
    EXPECT_EQ(bad_name.error().kind, ErrorKind::Other);
    EXPECT_NE(bad_name.error().message.find(env.wrong_name_host), std::string::npos) << bad_name.error().message;
  }

  auto crlf = connect_session(request(env.host, env.tls_port, env.quote_user, "a\r\nb"));
  ASSERT_FALSE(crlf.ok());
  EXPECT_EQ(crlf.error().message, "E-postservern svarade med ett fel (Invalid character in input: \r).");
}

TEST(ImapDovecot, MessageCommandsOnAServerWithoutMove) {
  VREL_REQUIRE_MAILSERVER(env);
  const std::string& user = env.quote_user;  // this file's own mailbox on the second server
  ASSERT_TRUE(vrel::test::mailserver_clear(user, MailServer::NoMove));
  ASSERT_TRUE(vrel::test::mailserver_seed_generated(user, "INBOX", 3, "", MailServer::NoMove));

  std::string log;
  auto stream = net::Stream::connect_tls(env.nomove_host, env.nomove_tls_port, net::Timeouts{});
  ASSERT_TRUE(stream.ok()) << stream.error().message;
  auto inner = std::make_unique<StreamTransport>(std::move(stream).value(), env.nomove_host);
  auto s = login_session(std::make_unique<RecordingTransport>(std::move(inner), &log),
                         {env.nomove_host, false, user, env.quote_password});
  ASSERT_TRUE(s.ok()) << s.error().message;

  auto st = s->select("INBOX");
  ASSERT_TRUE(st.ok()) << st.failure().description;
  EXPECT_EQ(st->exists, 3u);
  EXPECT_EQ(st->uid_validity, vrel::test::mailserver_uidvalidity(user, "INBOX", MailServer::NoMove));
  EXPECT_EQ(st->uid_next, 4u);

  auto flags = s->fetch(SequenceSet::range(1, 3), kFlagItems);
  ASSERT_TRUE(flags.ok());
  ASSERT_EQ(flags->size(), 3u);
  EXPECT_EQ((*flags)[2].uid, 3u);

  const std::vector<std::uint32_t> uids = {3, 2, 1};
  auto headers = s->uid_fetch(SequenceSet::list(uids), kHeaderItems);
  ASSERT_TRUE(headers.ok());
  ASSERT_EQ(headers->size(), 3u);
  ASSERT_TRUE((*headers)[0].header_data());
  EXPECT_NE((*headers)[0].header_data()->find("Subject:"), std::string_view::npos);
  EXPECT_TRUE((*headers)[0].internal_date);
  EXPECT_TRUE((*headers)[0].rfc822_size);

  auto body = s->uid_fetch(SequenceSet::single(2), kBodyItems);
  ASSERT_TRUE(body.ok());
  ASSERT_EQ(body->size(), 1u);
  auto stored = vrel::test::mailserver_messages(user, "INBOX", MailServer::NoMove);
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ((*body)[0].body_data(), stored[1].raw);

  auto hits = s->uid_search("UID 1:2");
  ASSERT_TRUE(hits.ok());
  EXPECT_EQ(*hits, (std::vector<std::uint32_t>{1, 2}));

  EXPECT_TRUE(s->uid_store(SequenceSet::single(1), "+FLAGS (\\Seen)").ok());
  const std::string folder = "Arkiv \"citat\" \\ och mer";
  ASSERT_TRUE(s->create(folder).ok());
  EXPECT_TRUE(s->subscribe(folder).ok());
  std::string_view draft_flags[] = {"\\Seen", "\\Draft"};
  ASSERT_TRUE(s->append(folder, draft_flags, vrel::test::mailserver_make_message(99, "append")).ok());
  ASSERT_TRUE(s->uid_copy(SequenceSet::single(3), folder).ok());
  ASSERT_TRUE(s->uid_store(SequenceSet::single(3), "+FLAGS (\\Deleted)").ok());
  ASSERT_TRUE(s->expunge().ok());

  auto list = s->list_all();
  ASSERT_TRUE(list.ok());
  bool found = false;
  for (const auto& e : *list) found = found || e.name == folder;
  EXPECT_TRUE(found);
  auto copied = vrel::test::mailserver_messages(user, folder, MailServer::NoMove);
  ASSERT_EQ(copied.size(), 2u);
  auto appended_flags = copied[0].flags;
  std::sort(appended_flags.begin(), appended_flags.end());
  EXPECT_EQ(appended_flags, (std::vector<std::string>{"\\Draft", "\\Seen"}));
  EXPECT_EQ(vrel::test::mailserver_messages(user, "INBOX", MailServer::NoMove).size(), 2u);

  auto gone = s->select("Finns inte");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.failure().kind, FailureKind::No);
  EXPECT_TRUE(s->logout().ok());

  if (const char* path = std::getenv("VREL_IMAP_CAPTURE")) std::ofstream(path, std::ios::binary) << log;
}
