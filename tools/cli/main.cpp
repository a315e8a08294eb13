// tarnwick-cli: talk to one Tarnwick node over its companion link.
// Each subcommand sends its commands, prints the answers in plain words, and
// exits 0 on success, 1 when the node refused or did not answer, 2 on misuse.
#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <iostream>

#include "client.h"

using namespace tarnwick::client;

namespace {

volatile std::sig_atomic_t g_stop = 0;

bool parseHex(const std::string& s, Frame* out) {
  if (s.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    unsigned v;
    if (std::sscanf(s.c_str() + i, "%2x", &v) != 1) return false;
    out->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

// Finds a contact by name (exact) or by a hex prefix of its key.
bool findContact(Client& c, const std::string& who, Contact* out) {
  std::deque<Contact> all;
  if (!c.listContacts(&all)) return false;
  for (const auto& k : all) {
    if (k.name == who || hex(k.pub_key.data(), 32).rfind(who, 0) == 0) {
      *out = k;
      return true;
    }
  }
  return false;
}

void drainMessages(Client& c) {
  Frame f;
  while (c.command(fetchQueuedCmd(), &f) && f[0] != RSP_QUEUE_EMPTY) std::cout << describe(f) << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Talk to a Tarnwick node over its companion link"};
  std::string addr = "127.0.0.1:5000";
  int timeout_ms = 5000;
  app.add_option("-c,--connect", addr, "The node's companion address (TARNWICK_SERIAL_LISTEN)")->capture_default_str();
  app.add_option("-t,--timeout", timeout_ms, "How long to wait for an answer, in ms")->capture_default_str();
  app.require_subcommand(1);

  auto* info = app.add_subcommand("info", "Show the node's identity, radio settings and device information");
  auto* advert = app.add_subcommand("advert", "Send the node's own advert");
  bool flood = false;
  advert->add_flag("-f,--flood", flood, "Flood it through the mesh instead of zero-hop");
  auto* contacts = app.add_subcommand("contacts", "List the node's contacts");
  auto* send = app.add_subcommand("send", "Send a text to a contact and wait for its delivery");
  std::string to, text;
  int attempt = 0;
  send->add_option("contact", to, "Contact name or hex key prefix")->required();
  send->add_option("text", text, "The message")->required();
  send->add_option("-a,--attempt", attempt, "Attempt number (0..255)")->check(CLI::Range(0, 255));
  auto* fetch = app.add_subcommand("fetch", "Print and remove the messages waiting on the node");
  auto* watch = app.add_subcommand("watch", "Print pushes and incoming messages until interrupted");
  auto* raw = app.add_subcommand("raw", "Send a command frame given in hex and print the answer");
  std::string raw_hex;
  raw->add_option("frame", raw_hex, "The frame, e.g. 0100000000000000")->required();

  CLI11_PARSE(app, argc, argv);

  std::string err;
  auto link = Link::connectTcp(addr, timeout_ms, &err);
  if (!link) {
    std::cerr << "tarnwick-cli: " << err << "\n";
    return 1;
  }
  Client c(std::move(link));
  Frame f;
  auto ask = [&](const Frame& cmd) {
    if (!c.command(cmd, &f, timeout_ms)) {
      std::cerr << "tarnwick-cli: no answer from " << addr << "\n";
      return false;
    }
    return true;
  };

  if (*info) {
    if (!ask(helloCmd("tarnwick-cli"))) return 1;
    std::cout << describe(f) << "\n";
    if (!ask(queryDeviceCmd(3))) return 1;
    std::cout << describe(f) << "\n";
  } else if (*advert) {
    if (!ask(announceSelfCmd(flood))) return 1;
    std::cout << describe(f) << "\n";
    return f[0] == RSP_OK ? 0 : 1;
  } else if (*contacts) {
    std::deque<Contact> all;
    if (!c.listContacts(&all, timeout_ms)) {
      std::cerr << "tarnwick-cli: listing failed\n";
      return 1;
    }
    for (const auto& k : all)
      std::cout << k.name << "  " << hex(k.pub_key.data(), 6) << "  type " << int(k.type) << "  path "
                << (k.out_path_len == 0xFF ? std::string("flood") : std::to_string(k.out_path_len & 0x3F) + " hops")
                << "\n";
  } else if (*send) {
    Contact k;
    if (!findContact(c, to, &k)) {
      std::cerr << "tarnwick-cli: no contact " << to << "\n";
      return 1;
    }
    if (!ask(sendDirectTextCmd(k.pub_key.data(), text, static_cast<uint32_t>(std::time(nullptr)),
                               static_cast<uint8_t>(attempt))))
      return 1;
    std::cout << describe(f) << "\n";
    Sending s;
    if (!decodeSending(f, &s)) return 1;
    Frame d;
    Delivered del;
    while (c.waitPush(PUSH_DELIVERED, &d, static_cast<int>(s.timeout_ms) + timeout_ms)) {
      if (decodeDelivered(d, &del) && del.ack == s.tag) {
        std::cout << describe(d) << "\n";
        return 0;
      }
    }
    std::cout << "not delivered within " << s.timeout_ms + timeout_ms << " ms\n";
    return 1;
  } else if (*fetch) {
    drainMessages(c);
  } else if (*watch) {
    std::signal(SIGINT, [](int) { g_stop = 1; });
    std::signal(SIGTERM, [](int) { g_stop = 1; });
    while (!g_stop && !c.link().closed()) {
      Frame p;
      if (!c.link().receive(&p, 200)) continue;
      std::cout << describe(p) << "\n" << std::flush;
      if (p[0] == PUSH_MAIL_WAITING) drainMessages(c);
    }
  } else if (*raw) {
    Frame cmd;
    if (!parseHex(raw_hex, &cmd) || cmd.empty() || cmd.size() > kMaxFrame) {
      std::cerr << "tarnwick-cli: frame must be 1 to 176 bytes of hex\n";
      return 2;
    }
    if (!ask(cmd)) return 1;
    std::cout << hex(f.data(), f.size()) << "\n";
  }
  return 0;
}
