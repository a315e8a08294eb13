// advert, reboot, factory-reset, key, sign, raw: the node itself.
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <iterator>

#include "session.h"

namespace tarnwick::cli {

namespace {

// After a restart or wipe command the node answers nothing and goes away;
// an error answer means it refused.
void awaitRestart(Session& s, const Frame& cmd, const char* what) {
  // Works on the link directly, since success here shows as a closed connection and not as an
  // answer.
  auto& c = s.client();
  if (!c.link().send(cmd)) throw Failure{kExitFailed, std::string(what) + ": sending failed"};
  Frame f;
  // Ends when no frame arrives in time or the link closes. The timeout applies to each receive, so
  // every frame that comes in, a push included, starts a new wait.
  while (c.link().receive(&f, s.options().timeout_ms)) {
    if (client::isPush(f)) continue;
    // The reason is in the second byte; an error frame of one byte is reported as code 0.
    if (f[0] == client::RSP_ERROR)
      throw Failure{kExitFailed, std::string(what) + ": the node refused: " + client::errorName(f.size() > 1 ? f[1] : 0)};
  }
  // Tells the two ways out of the loop apart: a closed link means the node went down as asked, an
  // open one means it just stayed silent.
  if (!c.link().closed())
    throw Failure{kExitFailed, std::string(what) + ": the node did not restart within " +
                                   std::to_string(s.options().timeout_ms) + " ms"};
  s.print(Json{{"type", "restarting"}});
}

// Returns the whole input as bytes, from standard input for "-" and otherwise from a file. The
// file is opened in binary mode so that line endings stay as they are, which matters for a
// signature. A file that can't be opened counts as wrong usage.
std::string readAll(const std::string& path) {
  if (path == "-") return std::string(std::istreambuf_iterator<char>(std::cin), {});
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure{kExitUsage, "cannot read " + path};
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// Registers the commands that act on the node itself. Each callback stores an action that main
// runs once the Session exists. The two that take the node down, reboot and factory-reset, go
// through awaitRestart; the others expect an answer. Option values are static because the actions
// read them after this function has returned.
void addMaintenanceCommands(CLI::App& app, Action& run) {
  auto* advert = app.add_subcommand("advert", "Send the node's own advert (zero-hop, or flooded)");
  static bool flood = false;
  advert->add_flag("-f,--flood", flood, "Flood it through the mesh instead of zero-hop");
  advert->footer(examples({"tarnwick-cli advert", "tarnwick-cli advert --flood"}));
  advert->callback([&run] {
    run = [](Session& s) {
      s.askOk(client::announceSelfCmd(flood), "advert");
      s.printOk();
    };
  });

  auto* reboot = app.add_subcommand("reboot", "Restart the node (it saves pending contacts first)");
  reboot->footer(examples({"tarnwick-cli reboot", "tarnwick-cli -c 127.0.0.1:5003 reboot"}));
  reboot->callback([&run] { run = [](Session& s) { awaitRestart(s, client::restartCmd(), "reboot"); }; });

  auto* wipe = app.add_subcommand("factory-reset", "Erase everything the node stored (identity, contacts, "
                                                   "channels, settings) and restart it");
  static bool yes = false;
  wipe->add_flag("-y,--yes", yes, "Do not ask for confirmation");
  wipe->footer(examples({"tarnwick-cli -c 127.0.0.1:5003 factory-reset --yes"}));
  wipe->callback([&run] {
    run = [](Session& s) {
      if (!yes) {
        // The question goes to standard error, which leaves standard output to the result.
        std::cerr << "Erase all data of the node at " << s.options().target << "? Type \"yes\": " << std::flush;
        std::string answer;
        std::getline(std::cin, answer);
        // Accepts the exact word yes in lower case. When input has ended, answer stays empty and
        // the reset is refused, so a script without a terminal has to pass --yes.
        if (answer != "yes") throw Failure{kExitFailed, "factory-reset: not confirmed; nothing changed"};
      }
      awaitRestart(s, client::factoryWipeCmd(), "factory-reset");
    };
  });

  auto* key = app.add_subcommand("key", "Export or import the node's private key (its identity)");
  key->require_subcommand(1);
  key->footer(examples({"tarnwick-cli key export > alice.key", "tarnwick-cli key import - < alice.key"}));
  auto* exp = key->add_subcommand("export", "Print the node's 64-byte private key in hex (keep it secret)");
  exp->footer(examples({"tarnwick-cli key export > alice.key"}));
  exp->callback([&run] { run = [](Session& s) { s.print(s.decode(s.askOk(client::exportKeyCmd(), "key export"))); }; });
  auto* imp = key->add_subcommand("import", "Replace the node's identity with a 64-byte private key");
  static std::string key_hex;
  imp->add_option("key", key_hex, "The private key, 128 hex digits (as key export prints it); - reads it from "
                                  "standard input, which keeps it out of the process list")->required();
  imp->footer(examples({"tarnwick-cli key import - < alice.key"}));
  imp->callback([&run] {
    run = [](Session& s) {
      std::string text = key_hex;
      if (text == "-") {
        text = readAll("-");
        // Cuts the trailing newline that an exported key file ends with. If the input is all
        // blanks, find_last_not_of returns npos, adding 1 wraps to 0, and the whole text is
        // erased.
        text.erase(text.find_last_not_of(" \t\r\n") + 1);
      }
      client::Bytes k = hexArg(text, "key");
      // The length is checked here, before anything is sent, and the message gives the size but
      // not the key.
      if (k.size() != 64) throw Failure{kExitUsage, "key: must be 64 bytes (128 hex digits), got " + std::to_string(k.size())};
      s.askOk(client::importKeyCmd(k), "key import");
      s.printOk();
    };
  });

  auto* sign = app.add_subcommand("sign", "Sign data with the node's key (Ed25519, up to 8192 bytes)");
  static std::string sign_file = "-", sign_text;
  sign->add_option("file", sign_file, "File to sign; - reads standard input")->capture_default_str();
  sign->add_option("--text", sign_text, "Sign this text instead of a file");
  sign->footer(examples({"tarnwick-cli sign --text hello", "tarnwick-cli sign notes.txt"}));
  sign->callback([&run] {
    run = [](Session& s) {
      // A non-empty --text takes precedence over the file argument. The data is read in full
      // before the first command, so an unreadable file fails before signing has begun on the
      // node.
      std::string data = sign_text.empty() ? readAll(sign_file) : sign_text;
      // Signing takes three steps in a fixed order: begin, append the data in pieces, complete.
      // The size limit is known only from the answer to begin, so the check comes after it and
      // before the first piece.
      Json ready = s.decode(s.askOk(client::signBeginCmd(), "sign"));
      if (ready["type"] == "sign_ready" && data.size() > ready["max_bytes"].get<size_t>())
        throw Failure{kExitUsage, "sign: " + std::to_string(data.size()) + " bytes; the node signs at most " +
                                      ready["max_bytes"].dump()};
      const auto* p = reinterpret_cast<const uint8_t*>(data.data());
      // Each piece leaves one byte of the frame for the command code. With frames of 176 bytes,
      // 400 bytes of data go out as 175, 175 and 50. Every piece is confirmed before the next one,
      // and empty data goes straight to complete.
      for (size_t at = 0; at < data.size(); at += client::kMaxFrame - 1)
        s.askOk(client::signAppendCmd(p + at, std::min(data.size() - at, client::kMaxFrame - 1)), "sign");
      s.print(s.decode(s.askOk(client::signCompleteCmd(), "sign")));
    };
  });

  auto* raw = app.add_subcommand("raw", "Send one command frame given in hex; print the answer in hex and decoded");
  static std::string raw_hex;
  raw->add_option("frame", raw_hex, "The frame, 1 to 176 bytes of hex")->required();
  raw->footer(examples({"tarnwick-cli raw 05          # read the clock", "tarnwick-cli --json raw 3801"}));
  raw->callback([&run] {
    run = [](Session& s) {
      Frame cmd = hexArg(raw_hex, "frame");
      if (cmd.empty() || cmd.size() > client::kMaxFrame) throw Failure{kExitUsage, "frame: must be 1 to 176 bytes"};
      // Uses ask and not askOk, because an error answer should be printed like any other before it
      // is turned into a failure below.
      Frame f = s.ask(cmd);
      Json d = s.decode(f);
      if (s.json())
        s.print(Json{{"type", "raw"}, {"answer", client::hex(f.data(), f.size())}, {"decoded", d}});
      else
        std::cout << client::hex(f.data(), f.size()) << "\n" << client::renderFrame(d) << "\n";
      // Comes after the printing, so the caller gets the frame on standard output as well as a
      // failing exit code.
      if (f[0] == client::RSP_ERROR) throw Failure{kExitFailed, "the node answered an error: " + d.value("message", "")};
    };
  });
}

}  // namespace tarnwick::cli
