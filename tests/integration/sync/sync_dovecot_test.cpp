// Connection, discovery, folder synchronisation, bodies and server operations against the real
// Dovecot of the test services (user2 with special-use folders, user7 with only INBOX).
#include <gtest/gtest.h>

#include <algorithm>

#include "sync/bodies.h"
#include "sync/folder_sync.h"
#include "sync/folders.h"
#include "sync/server_ops.h"
#include "sync_fixture.h"

using namespace vrel;
using namespace vrel::test;

namespace {

bool has(const std::vector<std::string>& v, const std::string& x) { return std::find(v.begin(), v.end(), x) != v.end(); }

Status noop(AppState& st, const std::string& user, ConnectionKind kind = ConnectionKind::Interactive) {
  return with_connection(st, user, kind, [](ImapConnection& c) -> Status {
    if (!c.session.noop()) return AppError::other("noop");
    return {};
  });
}

}  // namespace

TEST(SyncDovecot, LoginOnBothPortsAndDiscoveryCreatesMissingFolders) {
  VREL_REQUIRE_MAILSERVER(env);
  const std::string user = env.plain_users[1];
  for (uint16_t port : {env.tls_port, env.starttls_port}) {
    ASSERT_TRUE(mailserver_clear(user));
    for (auto f : {"Sent", "Drafts", "Trash"}) mailserver_delete_folder(user, f);
    DovecotState d(user, env.host, port);
    auto s = noop(*d.state, user);
    ASSERT_TRUE(s.ok()) << s.error().message;
    auto folders = mailserver_folders(user);
    EXPECT_TRUE(has(folders, "Sent") && has(folders, "Drafts") && has(folders, "Trash")) << "port " << port;
    std::lock_guard lock(d.state->folder_roles_mu);
    EXPECT_EQ(d.state->folder_roles[user],
              (RoleMap{{"inbox", "INBOX"}, {"sent", "Sent"}, {"drafts", "Drafts"}, {"trash", "Trash"}}));
  }

  // A user with special-use folders keeps them; an ordinary folder becomes a user folder.
  const std::string su = env.special_use_users[1];
  ASSERT_TRUE(mailserver_clear(su));
  ASSERT_TRUE(mailserver_create_folder(su, "Kvitton"));
  DovecotState d(su, env.host, env.tls_port);
  ASSERT_TRUE(noop(*d.state, su).ok());
  EXPECT_EQ(mailbox_for_folder_key(*d.state, su, "spam"), std::optional<std::string>("Junk"));
  EXPECT_EQ(d.shell->events_named("folders-changed").size(), 1u);
  EXPECT_EQ(d.scalar("SELECT count(*) FROM user_folders WHERE key='u:Kvitton' AND label='Kvitton'"), 1);
}

TEST(SyncDovecot, WrongPasswordIsAnAuthProblem) {
  VREL_REQUIRE_MAILSERVER(env);
  DovecotState d(env.plain_users[1], env.host, env.tls_port);
  remember_password(*d.state, d.user, "fel-lösenord");
  auto s = noop(*d.state, d.user);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, ErrorKind::Auth);
  EXPECT_EQ(s.error().message, "Inloggningen misslyckades. E-postadressen eller lösenordet stämmer inte.");
  EXPECT_EQ(d.shell->events_named("auth-changed").size(), 1u);
  // Within the waiting time nothing is sent at all.
  auto again = noop(*d.state, d.user, ConnectionKind::Sync);
  EXPECT_EQ(again.error().message, "Vrel kan inte logga in på kontot. Lösenordet har troligen ändrats.");
}

TEST(SyncDovecot, FolderSynchronisationFollowsTheServer) {
  VREL_REQUIRE_MAILSERVER(env);
  const std::string user = env.special_use_users[1];
  ASSERT_TRUE(mailserver_clear(user));
  const int64_t base = mailserver_uidnext(user, "INBOX") - 1;  // UIDs keep rising across clears
  auto uid = [&](int64_t n) { return std::to_string(base + n); };
  ASSERT_TRUE(mailserver_seed_generated(user, "INBOX", 250));
  ASSERT_TRUE(mailserver_flags_add(user, "INBOX", uid(249), "\\Seen \\Answered"));
  auto on_server = mailserver_messages(user, "INBOX");
  ASSERT_EQ(on_server.size(), 250u);

  DovecotState d(user, env.host, env.tls_port);
  auto first = sync_folder(*d.state, user, "inbox");
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_TRUE(*first);
  EXPECT_EQ(d.rows("inbox"), 200);
  EXPECT_EQ(d.scalar("SELECT min(uid) FROM messages"), base + 51);
  {
    std::lock_guard lock(d.state->db_mu);
    auto st = d.state->db.prepare(
        "SELECT subject, from_addr, to_json, date, seen, answered, size>0, message_id, transient "
        "FROM messages WHERE uid=" + uid(249));
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->text(0), "Meddelande 249");
    EXPECT_NE(st->text(1).find('@'), std::string::npos);
    EXPECT_EQ(st->text(2).substr(0, 3), "[[\"");
    EXPECT_EQ(st->int64(3), on_server[248].internal_date);
    EXPECT_EQ(st->int64(4), 1);
    EXPECT_EQ(st->int64(5), 1);
    EXPECT_EQ(st->int64(6), 1);
    EXPECT_FALSE(st->text(7).empty());
    EXPECT_EQ(st->int64(8), 0);
  }

  // Nothing changed: nothing to report.
  auto quiet = sync_folder(*d.state, user, "inbox");
  ASSERT_TRUE(quiet.ok());
  EXPECT_FALSE(*quiet);

  // A flag set elsewhere comes back; an expunge inside the window removes the row; a stored row
  // below the window stays even when the server no longer has it.
  d.exec("INSERT INTO messages(account, folder, uid, subject) VALUES('" + user + "','inbox'," + uid(20) + ",'äldre')");
  ASSERT_TRUE(mailserver_flags_add(user, "INBOX", uid(200), "\\Seen"));
  ASSERT_TRUE(mailserver_expunge(user, "INBOX", uid(240) + "," + uid(20)));
  auto second = sync_folder(*d.state, user, "inbox");
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(*second);
  EXPECT_EQ(d.scalar("SELECT seen FROM messages WHERE uid=" + uid(200)), 1);
  EXPECT_EQ(d.scalar("SELECT count(*) FROM messages WHERE uid=" + uid(240)), 0);
  EXPECT_EQ(d.scalar("SELECT count(*) FROM messages WHERE uid=" + uid(20)), 1);
  // The window now reaches one message further down.
  EXPECT_EQ(d.scalar("SELECT count(*) FROM messages WHERE uid=" + uid(50)), 1);

  // A new UIDVALIDITY starts the folder afresh.
  ASSERT_TRUE(mailserver_set_uidvalidity(user, "INBOX", 4242));
  auto reset = sync_folder(*d.state, user, "inbox");
  ASSERT_TRUE(reset.ok()) << reset.error().message;
  EXPECT_TRUE(*reset);
  EXPECT_EQ(d.scalar("SELECT uidvalidity FROM folder_state WHERE folder='inbox'"), 4242);
  EXPECT_EQ(d.scalar("SELECT count(*) FROM messages WHERE uid=" + uid(20)), 0);
  EXPECT_EQ(d.rows("inbox"), 200);
}

TEST(SyncDovecot, BodiesOnDemandAndAheadOfNeed) {
  VREL_REQUIRE_MAILSERVER(env);
  const std::string user = env.special_use_users[1];
  ASSERT_TRUE(mailserver_clear(user));
  ASSERT_TRUE(mailserver_seed_generated(user, "INBOX", 40));
  DovecotState d(user, env.host, env.tls_port);
  ASSERT_TRUE(sync_folder(*d.state, user, "inbox").ok());
  auto uid = static_cast<uint32_t>(d.scalar("SELECT min(uid) FROM messages"));

  auto body = fetch_body(*d.state, user, "inbox", uid);
  ASSERT_TRUE(body.ok()) << body.error().message;
  EXPECT_NE(body->find("Meddelande 1\r\n"), std::string::npos);
  EXPECT_EQ(d.scalar("SELECT count(*) FROM messages WHERE raw IS NOT NULL"), 1);
  // Reading does not mark the message read on the server.
  EXPECT_TRUE(mailserver_messages(user, "INBOX").front().flags.empty());

  auto gone = fetch_body(*d.state, user, "inbox", 999999);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message, "Vrelet finns inte längre på servern.");

  prefetch_bodies(*d.state, user, "inbox");
  EXPECT_EQ(d.scalar("SELECT count(*) FROM messages WHERE raw IS NOT NULL"), 31);
  prefetch_bodies(*d.state, user, "inbox");
  EXPECT_EQ(d.scalar("SELECT count(*) FROM messages WHERE raw IS NOT NULL"), 40);
}

class ServerOps : public ::testing::TestWithParam<MailServer> {};

TEST_P(ServerOps, MoveDeleteAndAppendWithAndWithoutMoveAndUidplus) {
  VREL_REQUIRE_MAILSERVER(env);
  const MailServer server = GetParam();
  const bool main = server == MailServer::Main;
  const std::string user = env.special_use_users[1];
  ASSERT_TRUE(mailserver_clear(user, server));
  ASSERT_TRUE(mailserver_seed_generated(user, "INBOX", 3, "", server));
  auto seeded = mailserver_messages(user, "INBOX", server);  // UIDs keep rising across clears
  ASSERT_EQ(seeded.size(), 3u);
  const uint32_t first = seeded[0].uid, second = seeded[1].uid;
  ASSERT_TRUE(mailserver_flags_add(user, "INBOX", std::to_string(seeded[2].uid), "\\Deleted", server));
  DovecotState d(user, main ? env.host : env.nomove_host, main ? env.tls_port : env.nomove_tls_port);

  auto s = with_connection(*d.state, user, ConnectionKind::Background, [&](ImapConnection& c) -> Status {
    EXPECT_EQ(c.has_move, main);
    EXPECT_EQ(c.has_uidplus, main);
    if (auto r = move_on_server(c, "INBOX", first, "Trash"); !r) return r;
    if (auto r = delete_on_server(c, "INBOX", second); !r) return r;
    return append_message(c, "Drafts", "Subject: Utkast\r\n\r\nText\r\n", true);
  });
  ASSERT_TRUE(s.ok()) << s.error().message;

  auto inbox = mailserver_messages(user, "INBOX", server);
  auto trash = mailserver_messages(user, "Trash", server);
  ASSERT_EQ(trash.size(), 1u);
  EXPECT_NE(trash[0].raw.find("Meddelande 1\r\n"), std::string::npos);
  // Without UIDPLUS the plain EXPUNGE also takes the message flagged \Deleted elsewhere.
  EXPECT_EQ(inbox.size(), main ? 1u : 0u);
  auto drafts = mailserver_messages(user, "Drafts", server);
  ASSERT_EQ(drafts.size(), 1u);
  EXPECT_TRUE(has(drafts[0].flags, "\\Seen") && has(drafts[0].flags, "\\Draft"));
}

INSTANTIATE_TEST_SUITE_P(BothServers, ServerOps, ::testing::Values(MailServer::Main, MailServer::NoMove));
