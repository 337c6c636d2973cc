// Sending against the real test servers at the moments that used to lose or double a message:
// the program killed after each step between the server's answer and the Sent copy, a message
// sent before the account's folders are known, long subjects, and quoted local parts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "mail/render.h"
#include "mailserver_helpers.h"
#include "outbox/queue.h"
#include "outbox/worker.h"
#include "python_mail.h"
#include "state/passwords.h"
#include "state_fixture.h"
#include "store/schema.h"
#include "sync/connection.h"
#include "test_account.h"
#include "util/fault_point.h"

using namespace vrel;
using namespace vrel::test;

namespace {

const char* env_or(const char* name, const char* fallback = "") {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

// Runs one outbox pass of the store in a child process, which kills itself at the named step
// ("" for none; "imap:" and a command word for the moment before that IMAP command). Answers
// whether it was killed.
bool run_child(const std::string& db, const std::string& user, const std::string& kill_at) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("VREL_SEND_CHILD_DB", db.c_str(), 1);
    ::setenv("VREL_SEND_CHILD_USER", user.c_str(), 1);
    ::setenv("VREL_SEND_CHILD_KILL", kill_at.c_str(), 1);
    ::execl("/proc/self/exe", "send-child", "--gtest_filter=SendChild.DISABLED_OnePass",
            "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

Compose to_self(const std::string& user, const std::string& subject, const std::string& body) {
  Compose c;
  c.account = user;
  c.to = user;
  c.subject = subject;
  c.body = body;
  return c;
}

// The user sending to itself from a fresh store: password remembered, outbox worker installed.
struct SelfSender : StateFixture {
  explicit SelfSender(const MailServerEnv& env, const std::string& user) : StateFixture({sending_account(env, user)}) {
    remember_password(*state, user, mailserver_password(user));
    install_outbox();
  }
  // Queues the message, makes it due and runs one outbox pass.
  ::testing::AssertionResult send_now(const Compose& c) {
    auto id = send_email_body(*state, c);
    if (!id.ok()) return ::testing::AssertionFailure() << id.error().message;
    exec("UPDATE outbox SET send_after=0");
    run_outbox_pass(*state);
    return ::testing::AssertionSuccess();
  }
};

}  // namespace

// The program side of the crash table; runs only when a test below starts it.
TEST(SendChild, DISABLED_OnePass) {
  const char* db_path = ::getenv("VREL_SEND_CHILD_DB");
  if (!db_path) GTEST_SKIP();
  VREL_REQUIRE_MAILSERVER(env);
  const std::string user = env_or("VREL_SEND_CHILD_USER");
  const std::string kill_at = env_or("VREL_SEND_CHILD_KILL");
  if (kill_at.rfind("imap:", 0) == 0) {
    const std::string word = " " + kill_at.substr(5) + " ";
    imap_settings().trace = [word](std::string_view line) {
      if (line.find(word) != std::string_view::npos) ::raise(SIGKILL);
    };
  } else if (!kill_at.empty()) {
    set_fault_hook([kill_at](std::string_view step) {
      if (step == kill_at) ::raise(SIGKILL);
    });
  }
  auto db = store::open_database(db_path);  // puts rows cut off in 'sending' back, as at start-up
  ASSERT_TRUE(db.ok());
  auto state = std::make_shared<AppState>(std::make_shared<RecordingShell>(), std::filesystem::path(db_path).parent_path(),
                                          std::move(db).value(), std::vector<Account>{sending_account(env, user)});
  remember_password(*state, user, mailserver_password(user));
  install_outbox();
  run_outbox_pass(*state);
}

TEST(SentCopyCrash, KilledAtEachStepTheMessageIsSentAndFiledExactlyOnce) {
  VREL_REQUIRE_MAILSERVER(env);
  const std::string user = env.special_use_users[4];
  ASSERT_TRUE(mailserver_clear(user));
  struct Case {
    const char* kill_at;
    size_t sent;  // copies the SMTP server took in the end
  } cases[] = {
      // Before the end of the message: the server drops it; the next start sends it.
      {"smtp-final-dot", 1},
      // The server's answer has arrived but is not recorded: the one case where the next start
      // sends the message again (the window measured below).
      {"smtp-accepted", 2},
      // Recorded as sent, Sent copy owed: the next start files it and sends nothing.
      {"sent-recorded", 1},
      {"imap:APPEND", 1},
      // The copy is on the server, its record not yet gone: found there, not filed twice.
      {"sent-copy-appended", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kill_at);
    StateFixture f({sending_account(env, user)});
    const std::string db = (f.dir.path() / "vrel.db").string();
    const std::string tag = "Krasch " + std::string(c.kill_at) + " " + mailserver_unique_tag();
    auto id = send_email_body(*f.state, to_self(user, tag, "Hej\n"));
    ASSERT_TRUE(id.ok()) << id.error().message;
    f.exec("UPDATE outbox SET send_after=0");
    f.state.reset();  // the store is the child processes' from here
    EXPECT_TRUE(run_child(db, user, c.kill_at)) << "the child was not killed at its step";
    EXPECT_FALSE(run_child(db, user, ""));  // the next start
    EXPECT_EQ(mailserver_spooled_with(tag), c.sent);
    EXPECT_EQ(mailserver_count_with(user, "Sent", tag), 1u);
    auto left = store::open_database(db);
    ASSERT_TRUE(left.ok());
    auto rows = left->prepare("SELECT (SELECT count(*) FROM outbox) + (SELECT count(*) FROM sent_copies)");
    ASSERT_TRUE(*rows->step());
    EXPECT_EQ(rows->int64(0), 0) << "something is still owed";
  }
}

// How long the one remaining window is: from the end of the message on the wire until its
// answer is recorded. A kill inside it sends the message again at the next start. Printed, not
// checked; the figures are in the notes of this change.
TEST(SentCopyCrash, MeasuresTheWindowBetweenTheEndOfAMessageAndItsRecord) {
  VREL_REQUIRE_MAILSERVER(env);
  const std::string user = env.special_use_users[4];
  SelfSender f(env, user);
  f.state->folder_roles[user] = {{"inbox", "INBOX"}, {"sent", "Sent"}};
  std::vector<double> windows_ms, answers_ms, records_ms;
  std::chrono::steady_clock::time_point end_written, answered;
  auto ms_since = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
  };
  set_fault_hook([&](std::string_view step) {
    if (step == "smtp-final-dot") end_written = std::chrono::steady_clock::now();
    if (step == "smtp-accepted") {
      answers_ms.push_back(ms_since(end_written));
      answered = std::chrono::steady_clock::now();
    }
    if (step == "sent-recorded") {
      records_ms.push_back(ms_since(answered));
      windows_ms.push_back(ms_since(end_written));
    }
  });
  for (int i = 0; i < 15; ++i) {
    ASSERT_TRUE(f.send_now(to_self(user, "Fönster " + mailserver_unique_tag(), "Hej\n")));
  }
  set_fault_hook(nullptr);
  ASSERT_EQ(windows_ms.size(), 15u);
  for (auto* v : {&windows_ms, &answers_ms, &records_ms}) std::sort(v->begin(), v->end());
  auto line = [](const char* what, const std::vector<double>& v) {
    std::printf("%s, 15 sends: min %.2f ms, median %.2f ms, max %.2f ms\n", what, v.front(), v[v.size() / 2], v.back());
  };
  line("end of message to its record", windows_ms);
  line("  of which the server's answer", answers_ms);
  line("  of which recording it", records_ms);
}

TEST(SentFolder, AMessageSentBeforeTheFoldersAreKnownGetsItsSentCopy) {
  VREL_REQUIRE_MAILSERVER(env);
  const std::string user = env.special_use_users[4];
  SelfSender f(env, user);
  ASSERT_EQ(f.state->folder_roles.count(user), 0u);  // as right after the start
  const std::string tag = "Tidigt " + mailserver_unique_tag();
  ASSERT_TRUE(f.send_now(to_self(user, tag, "Hej\n")));
  EXPECT_EQ(mailserver_spooled_with(tag), 1u);
  EXPECT_EQ(mailserver_count_with(user, "Sent", tag), 1u);
  EXPECT_EQ(f.scalar("SELECT count(*) FROM sent_copies"), 0);
}

TEST(LongSubjects, NoLineIsTooLongAndTheSubjectReadsBackExactly) {
  VREL_REQUIRE_MAILSERVER(env);
  const std::string user = env.special_use_users[4];
  SelfSender f(env, user);
  f.state->folder_roles[user] = {{"inbox", "INBOX"}, {"sent", "Sent"}};
  std::string url = "https://exempel.test/sida?";
  for (int i = 0; url.size() < 1400; ++i) url += "nyckel" + std::to_string(i) + "=v%C3%A4rde&";
  std::string swedish;
  while (swedish.size() < 1500) swedish += "Hälsningar från Åre och Östersund, vi ses på fjället i vår! ";
  swedish.pop_back();
  const struct Case {
    const char* name;
    std::string subject;
  } cases[] = {
      {"ASCII without spaces", url},
      {"long Swedish text", swedish},
      {"Swedish without spaces", std::string(600, 'x') + "åäö" + std::string(600, 'y')},
      {"mixed", "Läs det här: " + url + " tack så mycket, Örjan"},
      {"encoded-word look-alike", "=?utf-8?q?inte_kodat?= " + std::string(1100, 'q')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = "Lang rubrik " + mailserver_unique_tag();
    ASSERT_TRUE(f.send_now(to_self(user, c.subject, tag + "\n")));
    EXPECT_EQ(f.scalar("SELECT count(*) FROM outbox"), 0) << "the server refused it";
    std::string raw;
    for (const auto& m : mailserver_messages(user, "INBOX"))
      if (m.raw.find(tag) != std::string::npos) raw = m.raw;
    ASSERT_FALSE(raw.empty());
    size_t start = 0, longest = 0;
    for (size_t nl; (nl = raw.find("\r\n", start)) != std::string::npos; start = nl + 2)
      longest = std::max(longest, nl - start);
    EXPECT_LE(longest, 998u);
    auto ours = render_message(raw);
    ASSERT_TRUE(ours.ok());
    EXPECT_EQ(ours->subject, c.subject);
    std::string theirs;
    auto pj = python_parse_mail(raw);
    for (const auto& h : pj["headers"])
      if (h[0].get<std::string>() == "Subject") theirs = h[1].get<std::string>();
    EXPECT_EQ(theirs, c.subject);
    EXPECT_EQ(mailserver_count_with(user, "Sent", tag), 1u);
  }
}

TEST(QuotedAddresses, AreWrittenQuotedInTheHeaderAndSentToInTheEnvelope) {
  VREL_REQUIRE_MAILSERVER(env);
  const std::string user = env.special_use_users[4];
  SelfSender f(env, user);
  f.state->folder_roles[user] = {{"inbox", "INBOX"}, {"sent", "Sent"}};
  const std::string tag = "Citerad " + mailserver_unique_tag();
  Compose c = to_self(user, tag, "Hej\n");
  c.to = "\"bo\"@kund.test, Bo Ek <\"bo ek\"@kund.test>";
  c.cc = user;
  ASSERT_TRUE(f.send_now(c));
  EXPECT_EQ(f.scalar("SELECT count(*) FROM outbox"), 0);
  std::vector<SpooledMessage> got;
  for (const auto& m : mailserver_smtp_spool())
    if (m.raw.find(tag) != std::string::npos) got.push_back(m);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].envelope["rcpt_tos"], nlohmann::json::array({"bo@kund.test", "\"bo ek\"@kund.test", user}));
  auto ours = render_message(got[0].raw);
  ASSERT_TRUE(ours.ok());
  ASSERT_EQ(ours->to.size(), 2u);
  EXPECT_EQ(ours->to[1].addr, "\"bo ek\"@kund.test");
  EXPECT_EQ(ours->to[1].name, "Bo Ek");

  // What no header or envelope can carry is refused at once, naming the piece.
  Compose bad = to_self(user, tag, "Hej\n");
  bad.to = "\"bo\\\"@kund.test, " + user;
  auto refused = send_email_body(*f.state, bad);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), AppError::input("Adressen \"\"bo\\\"@kund.test\" ser inte ut som en riktig e-postadress. "
                                             "Kontrollera stavningen."));
}
