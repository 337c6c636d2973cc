// Opening a mail with thousands of attachments the way the page does: the command open_message
// through the dispatcher, against the real Dovecot of tests/support/with-services, first on a
// fresh store (the body comes from the server and is stored) and then again (from the store).
// The first open is then split into its steps, each timed alone on a fresh store: fetch_body
// (log-in, SELECT, UID FETCH, storing the body), render_message, the JSON answer and freeing
// GMime's parse, which the command leaves to a thread of its own for large mail. Last, the
// stored open of the 50,000-attachment shape at a quarter, a half and all of its parts: the time
// per attachment stays flat when no step grows faster than the mail.
// Uses the test user plain_users[3] and empties its mailbox first.
//
//   tests/support/with-services build/bench/reading/bench_open_attachments [--runs N]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../common/mail_servers.h"
#include "../common/measure.h"
#include "attachment_shapes.h"
#include "commands/dispatcher.h"
#include "reading/late_release.h"
#include "reading/open_message.h"
#include "recording_shell.h"
#include "state/passwords.h"
#include "state_fixture.h"
#include "sync/bodies.h"
#include "test_account.h"

using namespace vrel;
using namespace vrel::test;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_open_attachments: %s\n", what.c_str());
  std::exit(1);
}

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void settle();

struct Opener {
  const MailServerEnv& env;
  std::string user;
  uint32_t uid = 0;

  // A fresh program's store: the message's list row (seen, so nothing goes to the server
  // afterwards) without its body.
  std::unique_ptr<StateFixture> fresh() const {
    auto f = std::make_unique<StateFixture>(std::vector<Account>{custom_account(user, env.host, env.tls_port)});
    remember_password(*f->state, user, mailserver_password(user));
    f->exec("INSERT INTO messages(account, folder, uid, subject, date, seen) VALUES('" + user + "', 'inbox', " +
            std::to_string(uid) + ", 'Bilagor', 1748851200, 1)");
    return f;
  }

  // open_message as the page calls it; the time until its answer text is complete. The frees
  // a former open left to a thread of their own end first, as they do while a person reads.
  double open(StateFixture& f, size_t& answer) const {
    settle();
    auto managed = std::make_shared<Managed>(Managed{f.state});
    auto r = std::make_shared<RecordingResponder>();
    nlohmann::json args = {{"account", user}, {"folder", "inbox"}, {"uid", uid}};
    double t = now_ms();
    if (!dispatch_command(managed, Request{"open_message", std::move(args), false, r})) die("no open_message");
    if (!r->wait(600'000) || !r->ok()) die("open_message failed: " + r->text().substr(0, 200));
    double ms = now_ms() - t;
    answer = r->text().size();
    return ms;
  }
};

void settle() {
  while (late_releases_running() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void seed(Opener& o, const std::string& raw) {
  if (!mailserver_clear(o.user) || !mailserver_seed(o.user, "INBOX", {{raw, 0, ""}})) die("seeding failed");
  auto stored = mailserver_messages(o.user, "INBOX");
  if (stored.size() != 1) die("seeded message not found");
  o.uid = stored[0].uid;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
  const auto& env = bench::mail_servers_or_exit([](const MailServerEnv& e) { return e.plain_users.size() > 3; });
  Opener o{env, env.plain_users[3]};

  std::printf("%-17s %6s | %12s %12s | %10s %10s %8s %10s\n", "mail", "MB", "first open", "stored open",
              "fetch_body", "render", "answer", "free parse");
  for (auto& s : bench::attachment_shapes()) {
    seed(o, s.raw);
    std::vector<double> first, stored, fetch, render, answer, release;
    size_t answer_size = 0;
    for (int r = 0; r < runs; ++r) {
      {
        auto f = o.fresh();
        first.push_back(o.open(*f, answer_size));
        stored.push_back(o.open(*f, answer_size));
      }
      auto f = o.fresh();
      settle();
      double t0 = now_ms();
      auto raw = fetch_body(*f->state, o.user, "inbox", o.uid);
      double t1 = now_ms();
      if (!raw) die("fetch_body: " + raw.error().message);
      std::optional<ParsedMessage> parsed;
      auto rendered = render_message(*raw, &parsed);
      double t2 = now_ms();
      if (!rendered) die("render_message failed");
      MessageView v{o.user, "inbox", o.uid, std::move(rendered).value(), 1748851200, false};
      AnswerText text;
      write_message_view(text, v);
      double t3 = now_ms();
      parsed.reset();
      double t4 = now_ms();
      fetch.push_back(t1 - t0);
      render.push_back(t2 - t1);
      answer.push_back(t3 - t2);
      release.push_back(t4 - t3);
    }
    std::printf("%-17s %6.1f | %9.0f ms %9.0f ms | %7.0f ms %7.0f ms %5.0f ms %7.0f ms   answer %.1f MB\n",
                s.label, s.raw.size() / 1e6, bench::median(first), bench::median(stored), bench::median(fetch),
                bench::median(render), bench::median(answer), bench::median(release), answer_size / 1e6);
  }

  std::printf("\nstored open of N named attachments: time per attachment\n");
  for (int n : {12'500, 25'000, 50'000}) {
    Opener scaled = o;
    seed(scaled, bench::many_named(n));
    std::vector<double> stored;
    size_t answer_size = 0;
    for (int r = 0; r < runs; ++r) {
      auto f = scaled.fresh();
      (void)scaled.open(*f, answer_size);
      stored.push_back(scaled.open(*f, answer_size));
    }
    double ms = bench::median(stored);
    std::printf("%6d attachments: %7.0f ms, %5.1f us each\n", n, ms, ms * 1000 / n);
  }
  return 0;
}
