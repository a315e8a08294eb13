// remote: operations on other nodes over the mesh (login, status, telemetry,
// requests, path discovery, trace), and raw, control and injected packets.
#include <chrono>
#include <fstream>
#include <iostream>

#include "session.h"

namespace tarnwick::cli {

namespace {

// Uses the steady clock, so a change of the host's wall clock cannot stretch or cut short a wait.
// The value only makes sense as a difference between two calls.
int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Filled by the parser from the group's --no-wait flag and read only in sendAndAwait, so actions
// that do not go through that function ignore it.
bool g_no_wait = false;

// Sends a command answered by RSP_SENDING, then waits for the push that
// carries the remote node's answer (one of `codes`, and `tag` when non-zero).
void sendAndAwait(Session& s, const Frame& cmd, const char* what, std::initializer_list<uint8_t> codes,
                  bool match_tag = false, uint32_t tag = 0) {
  // askOk throws when the node answers with an error, so everything below deals with an accepted
  // command.
  Json sending = s.decode(s.askOk(cmd, what));
  // Text mode shows this line before the wait starts, flushed so that a person sees it at once.
  // JSON mode holds it back and attaches it to the answer below, which keeps the output to a
  // single document.
  if (!s.json()) std::cout << client::renderFrame(sending) << "\n" << std::flush;
  if (g_no_wait) {
    if (s.json()) s.print(sending);
    return;
  }
  // An accepted answer of another type is itself the result: the wait below needs the timeout_ms
  // that is read from a sending frame.
  if (sending["type"] != "sending") {
    s.print(sending);
    return;
  }
  // Tag 0 means the caller has not picked one, so the tag the node reported is used. remote
  // request and remote anon rely on this, while trace passes its own non-zero tag.
  if (match_tag && tag == 0) tag = sending["tag"];
  auto& cl = s.client();
  // The node's estimate plus the user's timeout: with timeout_ms 3000 in the answer and the
  // default 5000, the wait ends after 8000 ms. The deadline is fixed once, so unrelated pushes
  // arriving meanwhile do not extend it.
  int64_t deadline = nowMs() + sending["timeout_ms"].get<int64_t>() + s.options().timeout_ms;
  for (;;) {
    // The queue is searched before the link is read, so an answer that is already queued is found
    // without waiting. Pushes that do not match stay in the queue.
    for (auto it = cl.pushes().begin(); it != cl.pushes().end(); ++it) {
      const Frame& p = *it;
      bool code_ok = false;
      for (uint8_t c : codes) code_ok |= p[0] == c;
      if (!code_ok) continue;
      Json j = s.decode(p);
      // A push without a tag counts as tag 0 and is passed over whenever the wanted tag is
      // non-zero.
      if (match_tag && j.value("tag", Json(0u)) != tag) continue;
      // p refers into the queue and dangles after this, so only the decoded copy j is used from
      // here on. Erasing inside the loop is fine because every path below leaves the function.
      cl.pushes().erase(it);
      if (s.json()) j["sending"] = sending;
      s.print(j);
      // Thrown after printing, so the refusal appears on the output and the exit code is still 1.
      if (j["type"] == "login_refused") throw Failure{kExitFailed, "login refused"};
      return;
    }
    Frame f;
    int64_t left = deadline - nowMs();
    // Testing left first means receive is never called with a zero or negative wait. When no frame
    // comes, a closed link is told apart from a plain timeout.
    if (left <= 0 || !cl.link().receive(&f, static_cast<int>(left))) {
      if (cl.link().closed()) throw Failure{kExitFailed, "the node closed the connection"};
      throw Failure{kExitFailed, std::string(what) + ": no answer within " +
                                     std::to_string(sending["timeout_ms"].get<int64_t>() + s.options().timeout_ms) + " ms"};
    }
    // Whatever arrived joins the queue unexamined; the search at the top of the loop decides
    // whether it is the answer.
    cl.pushes().push_back(std::move(f));
  }
}

// Zero is replaced by 1 because sendAndAwait reads tag 0 as "take the node's tag". t starts at 0,
// so a failed read also ends as 1.
uint32_t randomTag() {
  uint32_t t = 0;
  std::ifstream r("/dev/urandom", std::ios::binary);
  r.read(reinterpret_cast<char*>(&t), sizeof t);
  return t ? t : 1;
}

}  // namespace

// Works in two stages: parsing fills the static variables and the chosen callback stores an action
// in `run`, which is called later with a Session. The variables are static because the actions
// capture nothing and run after this function has returned. `run` is captured by reference and has
// to outlive the parsing.
void addRemoteCommands(CLI::App& app, Action& run) {
  auto* g = app.add_subcommand("remote", "Operate other nodes over the mesh: login, status, telemetry, request, "
                                         "discover, trace, logout, and raw, control or injected packets");
  // Exactly one subcommand may be chosen, so one action ends up in `run` and the subcommands can
  // share variables such as who and arg.
  g->require_subcommand(1);
  g->add_flag("--no-wait", g_no_wait, "Only hand the request to the node; do not wait for the answer");
  g->footer(examples({"tarnwick-cli remote telemetry carol", "tarnwick-cli remote telemetry   # this node's own",
                      "tarnwick-cli remote login roomserver --password-stdin < password.txt", "tarnwick-cli remote discover carol",
                      "tarnwick-cli remote trace 7a,3c", "tarnwick-cli remote request carol 01"}));
  static std::string who, arg;
  auto addWho = [](CLI::App* c) { c->add_option("contact", who, "Contact name or key prefix")->required(); };

  auto* login = g->add_subcommand("login", "Log in to a remote node (server, room)");
  static bool password_stdin = false;
  addWho(login);
  login->add_option("password", arg, "The password (may be empty; other users can see it in the process list)");
  login->add_flag("--password-stdin", password_stdin, "Read the password from the first line of standard input");
  login->callback([&run] {
    run = [](Session& s) {
      // Standard input is read when the action runs, not while parsing, and the line replaces a
      // password given as an argument. An empty first line is accepted as an empty password; only
      // input that ends before any line fails.
      if (password_stdin && !std::getline(std::cin, arg)) throw Failure{kExitUsage, "login: no password on stdin"};
      // Resolving the contact can itself connect and list the contacts, so an unknown name fails
      // before the login is sent. Either push code ends the wait, and sendAndAwait turns a refusal
      // into exit code 1.
      sendAndAwait(s, client::remoteLoginCmd(s.contact(who).pub_key, arg), "remote login",
                   {client::PUSH_LOGIN_ACCEPTED, client::PUSH_LOGIN_REFUSED});
    };
  });

  auto* status = g->add_subcommand("status", "Ask a remote node for its status");
  addWho(status);
  status->callback([&run] {
    run = [](Session& s) {
      sendAndAwait(s, client::remoteStatusCmd(s.contact(who).pub_key), "remote status", {client::PUSH_STATUS_REPLY});
    };
  });

  static std::string tel_who;
  auto* tel = g->add_subcommand("telemetry", "Telemetry of a remote node, or of this node when none is named");
  tel->add_option("contact", tel_who, "Contact name or key prefix");
  tel->callback([&run] {
    run = [](Session& s) {
      if (tel_who.empty()) {
        // The node answers its own telemetry with a frame of the push's code.
        auto& cl = s.client();
        // Goes straight to the link because no sending frame is expected first, so there is no
        // node estimate to add: waitPush gets just the user's timeout.
        if (!cl.link().send(client::requestOwnTelemetryCmd())) throw Failure{kExitFailed, "sending failed"};
        Frame f;
        if (!cl.waitPush(client::PUSH_TELEMETRY_REPLY, &f, s.options().timeout_ms))
          throw Failure{kExitFailed, "remote telemetry: no answer within " + std::to_string(s.options().timeout_ms) + " ms"};
        s.print(s.decode(f));
        return;
      }
      sendAndAwait(s, client::requestTelemetryCmd(s.contact(tel_who).pub_key), "remote telemetry",
                   {client::PUSH_TELEMETRY_REPLY});
    };
  });

  auto* req = g->add_subcommand("request", "Send request bytes (hex) to a contact and show its reply");
  addWho(req);
  req->add_option("data", arg, "Request data in hex; its first byte is the request type")->required();
  req->callback([&run] {
    run = [](Session& s) {
      // Asks for tag matching without giving a tag, so the one in the sending frame is used and a
      // reply to some other request is passed over. Bad hex throws before the request goes out.
      sendAndAwait(s, client::remoteRequestCmd(s.contact(who).pub_key, hexArg(arg, "data")), "remote request",
                   {client::PUSH_REQUEST_REPLY}, true);
    };
  });

  static std::string anon_key;
  auto* anon = g->add_subcommand("anon", "Anonymous request to a node known only by its public key");
  anon->add_option("key", anon_key, "The node's public key, 64 hex digits")->required();
  anon->add_option("data", arg, "Request data in hex")->required();
  anon->callback([&run] {
    run = [](Session& s) {
      // Takes the key itself instead of calling s.contact, so the node need not be a contact. The
      // contact list is still loaded when the answer is decoded, for the names.
      sendAndAwait(s, client::remoteAnonCmd(keyArg(anon_key), hexArg(arg, "data")), "remote anon",
                   {client::PUSH_REQUEST_REPLY}, true);
    };
  });

  auto* disc = g->add_subcommand("discover", "Discover the path to a contact and back (by flood)");
  addWho(disc);
  disc->callback([&run] {
    run = [](Session& s) {
      sendAndAwait(s, client::discoverPathCmd(s.contact(who).pub_key), "remote discover", {client::PUSH_PATH_FOUND});
    };
  });

  static std::vector<std::string> hops;
  static uint32_t trace_tag = 0, trace_auth = 0;
  auto* trace = g->add_subcommand("trace", "Send a trace along hop hashes and show the SNR at each hop");
  trace->add_option("path", hops, "Hop hashes in hex, comma-separated, all of one size (1, 2, 4 or 8 bytes)")
      ->required()
      ->delimiter(',');
  trace->add_option("--tag", trace_tag, "Tag to match the result (default: random)");
  trace->add_option("--auth", trace_auth, "Authentication code the trace carries");
  trace->callback([&run] {
    run = [](Session& s) {
      client::Bytes path;
      size_t size = 0;
      for (const auto& h : hops) {
        client::Bytes b = hexArg(h, "path");
        // A size of 0 means no hop has been read yet. "7a,3c" passes with size 1, while "7a,3c01"
        // stops at the second hop.
        if (size && b.size() != size) throw Failure{kExitUsage, "path: every hop hash must have the same size"};
        size = b.size();
        path.insert(path.end(), b.begin(), b.end());
      }
      // Encodes the hash size as its power of two: 1, 2, 4 and 8 bytes become 0, 1, 2 and 3. For
      // "7a3c,0102" the size is 2, so flags is 1 and path holds 4 bytes. 0xFF marks a size that
      // has no code, such as 3.
      uint8_t flags = size == 1 ? 0 : size == 2 ? 1 : size == 4 ? 2 : size == 8 ? 3 : 0xFF;
      if (flags == 0xFF) throw Failure{kExitUsage, "path: hop hashes are 1, 2, 4 or 8 bytes"};
      // The same tag goes into the command and into the wait, which is how the result is matched.
      // A --tag of 0 acts like leaving it out.
      uint32_t tag = trace_tag ? trace_tag : randomTag();
      sendAndAwait(s, client::traceRouteCmd(tag, trace_auth, flags, path), "remote trace", {client::PUSH_TRACE_RESULT},
                   true, tag);
    };
  });

  auto* conn = g->add_subcommand("connected", "Whether a keep-alive connection to a contact exists (exit 1: none)");
  addWho(conn);
  conn->callback([&run] {
    run = [](Session& s) {
      // A node that answers with an error makes askOk throw, which gives the exit code 1 promised
      // in the help; "ok" is printed only otherwise.
      s.askOk(client::remoteConnectedCmd(s.contact(who).pub_key), "remote connected");
      s.printOk();
    };
  });

  auto* logout = g->add_subcommand("logout", "End the keep-alive connection to a contact");
  addWho(logout);
  logout->callback([&run] {
    run = [](Session& s) {
      s.askOk(client::remoteLogoutCmd(s.contact(who).pub_key), "remote logout");
      s.printOk();
    };
  });

  // payload is shared by raw-data, control and inject, of which one at most runs.
  static std::string raw_path, payload;
  auto* raw = g->add_subcommand("raw-data", "Send raw custom data along a path (hex); empty path: neighbours");
  raw->add_option("payload", payload, "At least 4 bytes, hex")->required();
  raw->add_option("--path", raw_path, "Path bytes in hex");
  raw->callback([&run] {
    run = [](Session& s) {
      client::Bytes p = hexArg(payload, "payload"), path = hexArg(raw_path, "path");
      // Both lengths are checked before askOk opens the connection, so a bad command line costs no
      // traffic. A path of 127 bytes passes and one of 128 does not.
      if (p.size() < 4) throw Failure{kExitUsage, "payload: at least 4 bytes"};
      if (path.size() > 127) throw Failure{kExitUsage, "path: at most 127 bytes"};
      s.askOk(client::emitRawCmd(path, p), "remote raw-data");
      s.printOk();
    };
  });

  auto* ctl = g->add_subcommand("control", "Send control data (hex, first byte >= 0x80) to direct neighbours");
  ctl->add_option("payload", payload, "Control payload, hex")->required();
  ctl->callback([&run] {
    run = [](Session& s) {
      client::Bytes p = hexArg(payload, "payload");
      // The empty test comes first so that p[0] is not read from an empty payload. The 80 in the
      // message is hex: "7f" is refused and "80" accepted.
      if (p.empty() || p[0] < 0x80) throw Failure{kExitUsage, "payload: its first byte must be 80 or above"};
      s.askOk(client::emitControlCmd(p), "remote control");
      s.printOk();
    };
  });

  static int priority = 0;
  auto* inj = g->add_subcommand("inject", "Transmit a complete packet given in wire form (hex)");
  inj->add_option("packet", payload, "The packet, hex")->required();
  inj->add_option("--priority", priority, "Transmit priority (0 first)")->check(CLI::Range(0, 255));
  inj->callback([&run] {
    run = [](Session& s) {
      // The parser has limited priority to 0..255, so the cast loses nothing.
      s.askOk(client::injectPacketCmd(static_cast<uint8_t>(priority), hexArg(payload, "packet")), "remote inject");
      s.printOk();
    };
  });
}

}  // namespace tarnwick::cli
