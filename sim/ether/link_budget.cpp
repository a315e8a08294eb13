/*
 * Works out how well each station receives each other one it has a link from, and turns the result
 * into a text table with warnings. computeLinkBudget takes the loss of every ordered pair from a
 * LinkTable, derives signal level, SNR and margin from the sender's radio settings, and collects
 * the stations that hear nobody. formatLinkBudget prints the rows that hear and explains each deaf
 * station by its best incoming row. Both should get the same topology and radios, since the text
 * looks up names and settings again.
 */
#include "link_budget.h"

#include <cmath>
#include <cstdio>
#include <set>

#include "radio_model.h"

namespace brackle {

namespace {

// The result refers into the caller's map or to the static default, so the map must outlive it.
const LinkRadio& radioOf(const std::map<uint32_t, LinkRadio>& radios, uint32_t id) {
  static const LinkRadio kDefault;
  auto it = radios.find(id);
  return it == radios.end() ? kDefault : it->second;
}

std::string stationText(const Topology& t, uint32_t id) {
  for (const StationSpec& s : t.stations)
    if (s.id == id) return s.name.empty() ? std::to_string(id) : std::to_string(id) + " " + s.name;
  return std::to_string(id);
}

std::string khz(uint32_t bw_hz) {
  char b[32];
  std::snprintf(b, sizeof b, "%g kHz", bw_hz / 1000.0);
  return b;
}

}  // namespace

LinkBudget computeLinkBudget(const Topology& topo, uint64_t seed, const std::map<uint32_t, LinkRadio>& radios) {
  LinkTable links(topo, seed);
  // Sorted by id, so rows come out by sender, then receiver; the pointers stay valid while topo is
  // unchanged.
  std::map<uint32_t, const StationSpec*> specs;
  for (const StationSpec& s : topo.stations) specs[s.id] = &s;
  LinkBudget b;
  for (const auto& [from, fs] : specs) {
    for (const auto& [to, ts] : specs) {
      double loss = 0;
      if (!links.loss(from, to, &loss)) continue;
      const LinkRadio& tx = radioOf(radios, from);
      const LinkRadio& rx = radioOf(radios, to);
      LinkBudgetRow r;
      r.from = from;
      r.to = to;
      r.has_distance = fs->has_position && ts->has_position;
      if (r.has_distance) r.distance_m = std::hypot(fs->x_m - ts->x_m, fs->y_m - ts->y_m);
      r.gains_db = fs->tx_gain_db + ts->rx_gain_db;
      // The table's loss already has the antenna gains taken off. With a loss of 110 dB and gains
      // of 5 dB the path loss is 115 dB, and 14 dBm sent arrives at 14 - 110 = -96 dBm.
      r.path_loss_db = loss + r.gains_db;
      r.rssi_dbm = tx.tx_dbm - loss;
      r.snr_db = r.rssi_dbm - noiseFloorDbm(tx.bw_hz, topo.model.noise_figure_db);
      // An SNR of -5 dB against a limit of -7.5 dB leaves a margin of 2.5 dB; below zero the
      // signal is too weak to demodulate.
      r.margin_db = r.snr_db - demodLimitDb(tx.sf);
      r.same_settings = tx.freq_hz == rx.freq_hz && tx.bw_hz == rx.bw_hz && tx.sf == rx.sf;
      b.rows.push_back(r);
    }
  }
  std::set<uint32_t> hearing;
  for (const LinkBudgetRow& r : b.rows)
    if (r.hears()) hearing.insert(r.to);
  for (const auto& [id, s] : specs)
    if (!hearing.count(id)) b.deaf.push_back(id);
  return b;
}

std::string formatLinkBudget(const LinkBudget& b, const Topology& topo, const std::map<uint32_t, LinkRadio>& radios,
                             std::vector<std::string>* warnings) {
  std::string out;
  char line[256];
  const PathLossModel& m = topo.model;
  if (topo.has_links) {
    out += "model: the topology's links (loss_db)";
  } else {
    std::snprintf(line, sizeof line, "model: PL(d) = %.2f dB + 10 x %.2f x log10(d / %g m), sigma %g dB", m.pl_d0_db,
                  m.gamma, m.d0_m, m.sigma_db);
    out += line;
  }
  std::snprintf(line, sizeof line, ", noise figure %g dB\n", m.noise_figure_db);
  out += line;
  // The settings most stations use, with each level that follows from them.
  std::map<std::tuple<uint8_t, uint32_t, double>, int> used;
  // Frequency is not part of the key, so stations that differ only in frequency share one line.
  for (const StationSpec& s : topo.stations) {
    const LinkRadio& r = radioOf(radios, s.id);
    used[{r.sf, r.bw_hz, r.tx_dbm}]++;
  }
  for (const auto& [k, n] : used) {
    auto [sf, bw, tx] = k;
    double noise = noiseFloorDbm(bw, m.noise_figure_db);
    std::snprintf(line, sizeof line,
                  "radio: SF%u, %s, %g dBm (%d station%s): noise floor %.1f dBm, demodulation limit %.1f dB SNR, "
                  "sensitivity %.1f dBm\n",
                  unsigned(sf), khz(bw).c_str(), tx, n, n == 1 ? "" : "s", noise, demodLimitDb(sf),
                  noise + demodLimitDb(sf));
    out += line;
  }
  std::snprintf(line, sizeof line, "%-24s %-24s %10s %10s %8s %11s %9s %9s\n", "from", "to", "distance", "path loss",
                "gains", "RSSI", "SNR", "margin");
  out += line;
  int shown = 0;
  for (const LinkBudgetRow& r : b.rows) {
    if (!r.hears()) continue;
    shown++;
    std::string dist = "-";
    if (r.has_distance) {
      char d[32];
      std::snprintf(d, sizeof d, "%.0f m", r.distance_m);
      dist = d;
    }
    // Each number's width plus its unit adds up to the header's column: 7 and " dB" make the 10 of
    // "path loss".
    std::snprintf(line, sizeof line, "%-24s %-24s %10s %7.1f dB %5.1f dB %7.1f dBm %6.1f dB %6.1f dB\n",
                  stationText(topo, r.from).c_str(), stationText(topo, r.to).c_str(), dist.c_str(), r.path_loss_db,
                  r.gains_db, r.rssi_dbm, r.snr_db, r.margin_db);
    out += line;
  }
  if (shown == 0) out += "(no station hears another)\n";

  // warnings must point to a vector whenever a station is deaf.
  for (uint32_t id : b.deaf) {
    const LinkBudgetRow* best = nullptr;
    // Compared by margin, not RSSI, because senders may differ in spreading factor and bandwidth;
    // on a tie the earlier row stays.
    for (const LinkBudgetRow& r : b.rows)
      if (r.to == id && (!best || r.margin_db > best->margin_db)) best = &r;
    std::string w = "station " + stationText(topo, id) + " hears nobody";
    if (!best) {
      w += ": it has no link";
    } else {
      char d[200];
      std::string at = best->has_distance ? " at " + std::to_string(static_cast<long long>(std::lround(best->distance_m))) + " m" : "";
      // The best margin being negative means no sender is strong enough; -3.2 is printed as 3.2 dB
      // below the limit.
      if (best->margin_db < 0)
        std::snprintf(d, sizeof d, "; the strongest is station %s%s, %.1f dBm, %.1f dB below the demodulation limit",
                      stationText(topo, best->from).c_str(), at.c_str(), best->rssi_dbm, -best->margin_db);
      else
        std::snprintf(d, sizeof d, "; station %s%s is strong enough (%.1f dBm) but on other radio settings",
                      stationText(topo, best->from).c_str(), at.c_str(), best->rssi_dbm);
      w += d;
    }
    warnings->push_back(w);
  }
  return out;
}

}  // namespace brackle
