// send, fetch, watch: texts to contacts, the node's message queue, pushes.
#include <chrono>
#include <csignal>
#include <ctime>
#include <iostream>
#include <set>

#include "session.h"

namespace tarnwick::cli {

namespace {

// Set from the signal handlers and polled by the watch loop. volatile sig_atomic_t is a type that
// a handler may write to.
volatile std::sig_atomic_t g_stop = 0;

// Uses the steady clock, so a change of the system time can't stretch or cut short a delivery
// wait. The value is good for differences, not as a date.
int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Takes every waiting message off the node, printing each; returns how many.
int drainQueue(Session& s) {
  // Fetches one message per request until the node answers that its queue is empty. Messages are
  // printed as they arrive, so those fetched before a failure have already been shown.
  int n = 0;
  for (;;) {
    Frame f = s.askOk(client::fetchQueuedCmd(), "fetch");
    if (f[0] == client::RSP_QUEUE_EMPTY) return n;
    s.printLine(s.decode(f));
    n++;
  }
}

// Shows one push; with fetching on, "mail waiting" is not shown but remembered,
// since the messages themselves follow. Returns whether it counts as an event.
bool g_radio_log = false;

bool showPush(Session& s, const Frame& p, bool fetching, bool* mail) {
  // Radio log frames are dropped before decoding unless --radio-log was given, and don't count as
  // events.
  if (p[0] == client::PUSH_RADIO_LOG && !g_radio_log) return false;
  if (p[0] == client::PUSH_MAIL_WAITING) {
    *mail = true;
    if (fetching) return false;
  }
  Json j = s.decode(p);
  // The key has no known name yet. Looking it up and decoding the frame a second time lets the
  // name appear in this very line.
  if (j.contains("key") && j.contains("name") && j["name"].is_null()) {
    s.learnName(j["key"]);
    j = s.decode(p);
  }
  s.printLine(j);
  return true;
}

}  // namespace

// Registers send, fetch and watch; their callbacks store actions that main runs after parsing.
// send repeats a text until a delivery push matches one of its attempts or the tries run out.
// fetch empties the node's queue once. watch prints pushes until a signal or the event count stops
// it, and empties the queue whenever a push announces mail. fetch and watch share drainQueue.
void addMessageCommands(CLI::App& app, Action& run) {
  auto* send = app.add_subcommand("send", "Send a text to a contact and wait for its delivery");
  static std::string to, text;
  static int attempt = 0, retries = 0;
  static bool no_wait = false, command = false;
  send->add_option("contact", to, "Contact name, or a prefix of its key in hex")->required();
  send->add_option("text", text, "The message (at most 160 bytes)")->required();
  send->add_option("-a,--attempt", attempt, "Attempt number of the first send (0..255)")->check(CLI::Range(0, 255));
  send->add_option("-r,--retries", retries,
                   "Resend up to N times, each after a timeout, with the next attempt number; when the "
                   "direct attempts all fail, forget the path and flood once more")
      ->check(CLI::Range(0, 16));
  send->add_flag("--no-wait", no_wait, "Only hand the text to the node; do not wait for its delivery");
  send->add_flag("--command", command, "Send as a command text (not acknowledged)");
  send->footer(examples({"tarnwick-cli send carol \"hello carol\"", "tarnwick-cli send a1b2c3 \"are you there?\" --retries 3",
                         "tarnwick-cli --json send bob status --command --no-wait"}));
  send->callback([&run] {
    run = [](Session& s) {
      if (text.size() > 160) throw Failure{kExitUsage, "text: at most 160 bytes, got " + std::to_string(text.size())};
      Contact c = s.contact(to);
      // Taken once, so resends carry the same time and text and differ in the attempt number.
      uint32_t ts = static_cast<uint32_t>(std::time(nullptr));
      auto& cl = s.client();
      Json attempts = Json::array();
      // Holds the tag of every attempt, because the confirmation of an earlier one may arrive
      // while a later one is being waited for, and it still means the text was delivered.
      std::set<uint32_t> tags;
      bool any_direct = false, flooded_after_reset = false;
      int a = attempt;
      // Counts sends, not resends: --retries 2 allows three. If any of them went direct, one more
      // by flood may follow, so with --attempt 0 the numbers run 0, 1, 2 and then 3.
      int budget = retries + 1;
      for (;;) {
        Json sending = s.decode(s.askOk(
            client::sendDirectTextCmd(c.pub_key.data(), text, ts, static_cast<uint8_t>(a), command ? 1 : 0), "send"));
        sending["attempt"] = a;
        attempts.push_back(sending);
        if (!s.json()) std::cout << "attempt " << a << ": " << client::renderFrame(sending) << "\n" << std::flush;
        // A command text is not acknowledged, so waiting would be pointless. delivered is null
        // here, which keeps "not known" apart from false.
        if (command || no_wait) {
          if (s.json()) s.print(Json{{"type", "sent"}, {"delivered", nullptr}, {"attempts", attempts}});
          return;
        }
        if (sending["route"] == "direct") any_direct = true;
        tags.insert(sending["tag"].get<uint32_t>());
        // Adds the --timeout value to the node's own estimate: 3000 ms from the node and 2000 ms
        // from the option make a wait of 5000 ms.
        int64_t deadline = nowMs() + sending["timeout_ms"].get<int64_t>() + s.options().timeout_ms;
        Frame d;
        client::Delivered del;
        // Each turn waits just for the time left, so deliveries of other messages don't restart
        // the clock. The floor of 1 keeps the wait positive once the deadline has passed.
        while (cl.waitPush(client::PUSH_DELIVERED, &d, static_cast<int>(std::max<int64_t>(1, deadline - nowMs())))) {
          if (client::decodeDelivered(d, &del) && tags.count(del.ack)) {
            Json out{{"type", "sent"}, {"delivered", true}, {"ack", del.ack}, {"trip_ms", del.trip_ms}, {"attempts", attempts}};
            if (s.json()) s.print(out);
            else std::cout << client::renderFrame(s.decode(d)) << "\n";
            return;
          }
        }
        // The wait also ends when the link closes; resending would be useless then.
        if (cl.link().closed()) throw Failure{kExitFailed, "the node closed the connection"};
        // After the last regular send this reaches 0 and control falls through to the flood try.
        // If that fails too, the count drops to -1 and flooded_after_reset blocks a second round.
        if (--budget > 0) {
          // The attempt number stays at 255 once it gets there, since it is sent as a single byte
          // and would otherwise wrap to 0.
          a = std::min(a + 1, 255);
          continue;
        }
        // Applies only if some attempt used a direct path; when every one was flooded, there is no
        // failed path to forget.
        if (any_direct && !flooded_after_reset) {
          // The known path failed every time: forget it so the last try floods.
          s.askOk(client::forgetPathCmd(c.pub_key), "send: forget path");
          if (!s.json()) std::cout << "path to " << c.name << " reset; flooding\n";
          flooded_after_reset = true;
          a = std::min(a + 1, 255);
          continue;
        }
        // In JSON mode the outcome is still printed as a document, and the failure after it sets
        // the exit code.
        if (s.json()) s.print(Json{{"type", "sent"}, {"delivered", false}, {"attempts", attempts}});
        throw Failure{kExitFailed, "not delivered to " + c.name + " after " + std::to_string(attempts.size()) +
                                       (attempts.size() == 1 ? " attempt" : " attempts")};
      }
    };
  });

  auto* fetch = app.add_subcommand("fetch", "Print and remove the messages waiting on the node");
  fetch->footer(examples({"tarnwick-cli fetch", "tarnwick-cli --json fetch | jq -r .text"}));
  fetch->callback([&run] {
    run = [](Session& s) {
      s.names();
      s.declareApp();
      // With --json an empty queue prints nothing, so a reader of the stream sees message objects
      // alone.
      if (drainQueue(s) == 0 && !s.json()) std::cout << "no messages waiting\n";
    };
  });

  auto* watch = app.add_subcommand("watch", "Print pushes and incoming messages as they come, until interrupted");
  static bool no_fetch = false;
  static int count = 0;
  watch->add_flag("--no-fetch", no_fetch, "Show pushes only; leave messages queued on the node");
  watch->add_flag("--radio-log", g_radio_log, "Also show every frame the radio received (radio_log)");
  watch->add_option("-n,--count", count, "Stop after this many events")->check(positive());
  watch->footer(examples({"tarnwick-cli watch", "tarnwick-cli --json watch --no-fetch",
                          "tarnwick-cli watch -n 1   # wait for the next event"}));
  watch->callback([&run] {
    run = [](Session& s) {
      // The handlers do no more than set the flag. The loop checks it between steps, and the short
      // receive below keeps that check frequent.
      std::signal(SIGINT, [](int) { g_stop = 1; });
      std::signal(SIGTERM, [](int) { g_stop = 1; });
      s.names();
      s.declareApp();
      auto& cl = s.client();
      int seen = 0;
      // A count of 0, the default, means no limit.
      auto counted = [&] { return count > 0 && seen >= count; };
      bool mail = false;
      if (!no_fetch) seen += drainQueue(s);
      // From here on every push is shown; a script may wait for this line.
      if (!counted()) std::cerr << "tarnwick-cli: watching the node at " << s.options().target << "; Ctrl-C stops\n" << std::flush;
      while (!g_stop && !counted()) {
        // Pushes that arrived while a command waited for its answer are held in this queue, so
        // they are older than what is still on the link and go first. Each is taken out of the
        // queue before showPush runs, which may itself send commands.
        if (!cl.pushes().empty()) {  // kept while fetching
          Frame p = std::move(cl.pushes().front());
          cl.pushes().pop_front();
          seen += showPush(s, p, !no_fetch, &mail);
          continue;
        }
        // Fetching waits until the held pushes have been shown. The announcement itself added
        // nothing to seen; the messages fetched here are what counts.
        if (mail && !no_fetch) {
          mail = false;
          seen += drainQueue(s);
          continue;
        }
        Frame p;
        // A false return means either 200 ms of silence or a closed link, and only the closed link
        // is an error. The short wait bounds how long a stop signal goes unnoticed while nothing
        // arrives.
        if (!cl.link().receive(&p, 200)) {
          if (cl.link().closed()) throw Failure{kExitFailed, "the node at " + s.options().target + " went away"};
          continue;
        }
        seen += showPush(s, p, !no_fetch, &mail);
      }
    };
  });
}

}  // namespace tarnwick::cli
