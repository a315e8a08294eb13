// The accounting of lost texts against small events files: a sender (1), a
// repeater (2) and the text's receiver (3), one text per case.
#include "text_losses.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;

// The index is the station number, so entry 0 is only a filler. Each key is 64 hex digits, and its
// first byte (aa, bb or cc) is what the paths and payloads below use to name a station.
const std::string kKey[4] = {"", "aa" + std::string(62, '1'), "bb" + std::string(62, '2'), "cc" + std::string(62, '3')};
constexpr uint32_t kTag = 0x11223344;  // on the air: 44332211

// The id also sets the time: tx 10 is at 10000 us, its rx at 10500 and a revision at 10600, all
// before tx 11. The cases count from 10 because adverts() takes 1 to 4.
std::string tx(int id, int station, const std::string& type, const std::string& route, const std::string& hash,
               const std::vector<std::string>& path, const std::string& payload) {
  json j = {{"event", "tx"}, {"t_us", id * 1000}, {"tx", id},   {"station", station},       {"route", route},
            {"packet_type", type}, {"packet_hash", hash}, {"path_hash_size", 1}, {"path", path}};
  // The hop count must come out as two hex digits, which holds for the paths of none or one hop
  // used here: an empty path gives "0000", and {"aa"} gives "0001aa" before the payload.
  std::string frame = "00" + std::string(path.size() < 16 ? "0" : "") + std::to_string(path.size());
  for (const auto& p : path) frame += p;
  j["payload"] = frame + payload;
  return j.dump();
}
std::string rx(int id, int station, const std::string& outcome) {
  return json{{"event", "rx"}, {"t_us", id * 1000 + 500}, {"tx", id}, {"station", station}, {"outcome", outcome}}.dump();
}
// Names the same tx and station as an earlier rx, whose "received" it takes back 100 us later.
std::string late(int id, int station) {
  return json{{"event", "rx_revised"}, {"t_us", id * 1000 + 600}, {"tx", id},       {"station", station},
              {"was", "received"},     {"outcome", "refused_by_radio"}, {"reason", "late"}}
      .dump();
}

// Every station's advert, the repeater forwarding the sender's.
std::vector<std::string> adverts() {
  std::vector<std::string> l;
  for (int s = 1; s <= 3; s++) l.push_back(tx(s, s, "advert", "flood", "a" + std::to_string(s), {}, kKey[s] + "00"));
  // The hash a1 and the payload are those of tx 1, which makes this a second copy of the sender's
  // advert and not a new one.
  l.push_back(tx(4, 2, "advert", "flood", "a1", {"aa"}, kKey[1] + "00"));
  // The "unreadable" case revokes this reception with late(1, 3).
  l.push_back(rx(1, 3, "received"));  // the receiver knows the sender
  return l;
}

// The receiver's key byte comes first, then the sender's; kPathBack has them swapped for the way
// back.
const std::string kText = "ccaa0102";  // to 3, from 1
const std::string kPathBack = "aacc0304";

struct Case {
  const char* name;
  std::vector<std::string> lines;
  bool delivered;
  const char* expected;  // null: nothing lost
};

TEST(TextLosses, EachLostTextGetsTheClassOfWhereItEnded) {
  // The bytes of kTag, lowest first, as the acknowledgement's payload carries them.
  const std::string ack = "44332211";
  // A class reads place:outcome, with the chip's reason as a third part. In these cases a direct
  // text is answered by an "ack" packet holding the tag, a flooded one by a "path" packet.
  const std::vector<Case> cases = {
      {"acknowledged", {tx(10, 1, "text", "flood", "t1", {}, kText), rx(10, 3, "received")}, true, nullptr},
      {"never on the air", {}, false, "text_not_on_air"},
      {"collided at its receiver", {tx(10, 1, "text", "flood", "t1", {}, kText), rx(10, 3, "collided")}, false,
       "text_at_receiver:collided"},
      {"refused late by the receiver's chip",
       {tx(10, 1, "text", "flood", "t1", {}, kText), rx(10, 3, "received"), late(10, 3)}, false,
       "text_at_receiver:refused_by_radio:late"},
      {"collided at the only repeater",
       {tx(10, 1, "text", "flood", "t1", {}, kText), rx(10, 2, "collided")}, false, "text_on_the_way:collided"},
      {"received, no acknowledgement",
       {tx(10, 1, "text", "direct", "t1", {}, kText), rx(10, 3, "received")}, false, "ack_not_sent"},
      {"unreadable: the sender's advert was refused by the receiver's chip",
       {late(1, 3), tx(10, 1, "text", "direct", "t1", {}, kText), rx(10, 3, "received")}, false,
       "text_not_readable:sender_advert_not_heard"},
      {"acknowledgement not forwarded by the hop of its path",
       {tx(10, 1, "text", "direct", "t1", {}, kText), rx(10, 3, "received"), tx(11, 3, "ack", "direct", "k1", {"bb"}, ack),
        rx(11, 2, "received")},
       false, "ack_on_the_way:not_forwarded"},
      {"returned path lost at the sender",
       {tx(10, 1, "text", "flood", "t1", {}, kText), rx(10, 3, "received"), tx(11, 3, "path", "flood", "p1", {}, kPathBack),
        rx(11, 1, "receiver_busy")},
       false, "ack_at_receiver:receiver_busy"},
      {"acknowledgement heard, never reported",
       {tx(10, 1, "text", "direct", "t1", {}, kText), rx(10, 3, "received"), tx(11, 3, "ack", "direct", "k1", {}, ack),
        rx(11, 1, "received")},
       false, "ack_heard_not_reported"},
  };
  std::string path = testing::TempDir() + "text_losses_" + std::to_string(::getpid()) + ".jsonl";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one path, so truncating drops the previous case's records.
    std::ofstream f(path, std::ios::trunc);
    for (const auto& l : adverts()) f << l << "\n";
    for (const auto& l : c.lines) f << l << "\n";
    // Closing flushes the buffer; the accounting opens the file by name while f is still in scope.
    f.close();
    scale::TextRecord t;
    t.from = 1;
    t.to_key = kKey[3];
    t.tags = {kTag};
    t.delivered = c.delivered;
    json out;
    std::string err;
    ASSERT_TRUE(scale::accountTextLosses(path, {t}, &out, &err)) << err;
    // No acknowledgement is in this case's events, so the record's delivered flag alone must keep
    // the text out of the classes.
    if (!c.expected) {
      EXPECT_EQ(out["not_delivered"], 0);
      EXPECT_TRUE(out["classes"].empty());
    } else {
      EXPECT_EQ(out["not_delivered"], 1);
      // Comparing the whole object also fails on an extra class.
      EXPECT_EQ(out["classes"], json({{c.expected, 1}}));
    }
  }
  ::unlink(path.c_str());
}

TEST(TextLosses, ABrokenLineIsNamed) {
  std::string path = testing::TempDir() + "text_losses_bad_" + std::to_string(::getpid()) + ".jsonl";
  // The temporary stream closes at the end of the statement, before the file is read. A valid line
  // follows the broken one, so skipping bad lines would not pass.
  std::ofstream(path) << adverts()[0] << "\n{\"event\":\"tx\", oops\n" << adverts()[1] << "\n";
  json out;
  std::string err;
  // Even with no texts to account for, the file must be parsed and the error reported.
  EXPECT_FALSE(scale::accountTextLosses(path, {}, &out, &err));
  EXPECT_EQ(err, path + ":2: not a JSON line");
  EXPECT_FALSE(scale::accountTextLosses(path + ".missing", {}, &out, &err));
  EXPECT_EQ(err, "cannot read " + path + ".missing");
  ::unlink(path.c_str());
}

}  // namespace
