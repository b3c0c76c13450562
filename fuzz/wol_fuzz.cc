// What a wake command names: the target MAC text, and the subnet texts the
// packet is broadcast into. Sending goes to a recorder, never a socket.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "check.h"
#include "input.h"
#include "wol/wol.h"

using namespace quillmere;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Line 1: "L" asks for the limited broadcast too; line 2: the MAC; then
  // one subnet per line.
  fuzz::Input in(data, size);
  bool limited = in.Line() == "L";
  std::string mac = in.Line();
  std::vector<std::string> cidrs;
  while (!in.empty() && cidrs.size() < 16) cidrs.push_back(in.Line());

  auto packet = wol::MagicPacket(mac);
  if (packet.ok()) {
    FUZZ_CHECK(packet->size() == wol::kPacketSize);
    for (size_t i = 0; i < 6; ++i) FUZZ_CHECK((*packet)[i] == 0xff);
    for (size_t i = 12; i < wol::kPacketSize; ++i) FUZZ_CHECK((*packet)[i] == (*packet)[i - 6]);
  } else {
    FUZZ_CHECK(base::Is(packet.error(), wol::ErrInvalidMAC));
  }

  for (const std::string& c : cidrs) {
    auto b = wol::BroadcastAddr(c);
    if (b.ok()) FUZZ_CHECK(c.find('/') != std::string::npos);
  }

  std::vector<std::string> sentTo;
  auto recorder = [&](const wol::IPv4& ip, uint16_t port, std::span<const uint8_t> p) {
    FUZZ_CHECK(port == wol::kPort);
    FUZZ_CHECK(packet.ok() && p.size() == packet->size() &&
               std::equal(p.begin(), p.end(), packet->begin()));
    sentTo.push_back(wol::AddrText(ip, port));
    return sentTo.size() % 3 == 0 ? base::Error::New("refused") : base::Error{};
  };
  auto [result, err] = wol::sendWith(mac, cidrs, limited, recorder);
  if (!packet.ok()) {
    FUZZ_CHECK(base::Is(err, wol::ErrInvalidMAC));
    FUZZ_CHECK(sentTo.empty());
    return 0;
  }
  // Never twice to one destination; every attempt is accounted for once.
  FUZZ_CHECK(std::set<std::string>(sentTo.begin(), sentTo.end()).size() == sentTo.size());
  FUZZ_CHECK(static_cast<bool>(err) == sentTo.empty());
  for (const std::string& s : result.Sent) {
    FUZZ_CHECK(std::find(sentTo.begin(), sentTo.end(), s) != sentTo.end());
    // Failed also holds unusable subnet texts as given, which may read
    // like a destination.
    FUZZ_CHECK(result.Failed.count(s) == 0 ||
               std::find(cidrs.begin(), cidrs.end(), s) != cidrs.end());
  }
  (void)result.Summary();
  return 0;
}
