#include "topology_keys.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace brackle {
namespace {

std::string lower(const std::string& s) {
  std::string out = s;
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Edit distance with adjacent transpositions (optimal string alignment).
size_t distance(const std::string& a, const std::string& b) {
  const size_t n = a.size(), m = b.size();
  std::vector<std::vector<size_t>> d(n + 1, std::vector<size_t>(m + 1));
  for (size_t i = 0; i <= n; ++i) d[i][0] = i;
  for (size_t j = 0; j <= m; ++j) d[0][j] = j;
  for (size_t i = 1; i <= n; ++i)
    for (size_t j = 1; j <= m; ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[n][m];
}

// The key as the file writes it: in quotes, with quotes, backslashes and
// control characters escaped, so a key holding "\n" cannot break the
// message's one line.
std::string quoted(const std::string& key) {
  std::string out = "\"";
  for (char c : key) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7f) {
      static const char hex[] = "0123456789abcdef";
      out += "\\u00";
      out += hex[u >> 4];
      out += hex[u & 15];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

bool knownKey(const std::string& key, KeySet known) {
  for (const char* k : known)
    if (key == k) return true;
  return false;
}

std::string unknownKey(const std::string& where, const std::string& key, KeySet known) {
  std::string msg = where.empty() ? "unknown top-level key " + quoted(key) : where + ": unknown key " + quoted(key);
  // Keys are short; a pasted novel is no near miss of anything.
  if (key.size() > 64) return msg;
  const std::string k = lower(key);
  const char* best = nullptr;
  size_t best_d = 0;
  for (const char* cand : known) {
    std::string c = cand;
    size_t d = distance(k, c);
    size_t limit = c.size() <= 2 ? 0 : c.size() <= 4 ? 1 : 2;
    if (d <= limit && (!best || d < best_d)) {
      best = cand;
      best_d = d;
    }
  }
  if (best) msg += std::string(" (did you mean \"") + best + "\"?)";
  return msg;
}

std::string notValidJson(const std::string& what) {
  auto pos = what.find("] ");
  return "not valid JSON: " + (pos == std::string::npos ? what : what.substr(pos + 2));
}

}  // namespace brackle
