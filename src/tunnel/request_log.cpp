#include "tunnel/request_log.hpp"

#include <algorithm>

namespace wendlo::tunnel {

namespace {

// The longest prefix of `s` of at most `max` bytes that does not end inside a UTF-8 sequence.
std::size_t cutUTF8(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s.size();
  std::size_t n = max;
  // Step back over continuation bytes to the lead byte of the sequence that was cut, and drop it.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

}  // namespace

std::string_view responderName(Responder r) {
  switch (r) {
    case Responder::Static:
      return "static";
    case Responder::PHP:
      return "php";
    case Responder::Refused:
      return "refused";
    case Responder::Error:
      return "error";
  }
  return "error";
}

RequestLog::RequestLog() : slots_(std::make_unique<Slot[]>(kCapacity)) {}
RequestLog::~RequestLog() = default;

void RequestLog::Record(std::string_view method, std::string_view path, bool hadQuery, int status,
                        std::int64_t bytes, std::chrono::microseconds took, Responder by,
                        std::chrono::system_clock::time_point when) {
  if (auto q = path.find('?'); q != std::string_view::npos) {
    path = path.substr(0, q);
    hadQuery = true;
  }
  const std::size_t pathLen = cutUTF8(path, kMaxPath);
  const std::size_t methodLen = std::min(method.size(), kMaxMethod);
  const std::uint64_t seq = next_.fetch_add(1, std::memory_order_acq_rel) + 1;
  Slot& s = slots_[(seq - 1) % kCapacity];
  std::lock_guard lock(s.mu);
  // A slow writer lapped by kCapacity newer ones must not overwrite the newer record.
  if (s.seq > seq) return;
  s.seq = seq;
  s.timeUs = std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
  s.tookUs = took.count();
  s.bytes = bytes;
  s.status = status;
  s.by = by;
  s.query = hadQuery;
  s.methodLen = static_cast<std::uint8_t>(methodLen);
  std::copy_n(method.data(), methodLen, s.method.data());
  s.pathLen = static_cast<std::uint8_t>(pathLen);
  std::copy_n(path.data(), pathLen, s.path.data());
}

RequestLog::Page RequestLog::Since(std::uint64_t since) const {
  const std::uint64_t last = next_.load(std::memory_order_acquire);
  Page page;
  page.Last = last;
  if (last <= since) return page;
  auto& out = page.Records;
  const std::uint64_t oldest = last > kCapacity ? last - kCapacity + 1 : 1;
  const std::uint64_t first = std::max(oldest, since + 1);
  out.reserve(static_cast<std::size_t>(last - first + 1));
  for (std::uint64_t seq = last; seq >= first; --seq) {
    Slot& s = slots_[(seq - 1) % kCapacity];
    std::lock_guard lock(s.mu);
    if (s.seq > seq) continue;  // already overwritten by a newer record
    if (s.seq < seq) {          // handed out, not written yet: come back for it
      page.Last = seq - 1;
      continue;
    }
    RequestRecord r;
    r.Seq = seq;
    r.Time = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::microseconds(s.timeUs)));
    r.Method.assign(s.method.data(), s.methodLen);
    r.Path.assign(s.path.data(), s.pathLen);
    r.HadQuery = s.query;
    r.Status = s.status;
    r.Bytes = s.bytes;
    r.Took = std::chrono::microseconds(s.tookUs);
    r.By = s.by;
    out.push_back(std::move(r));
  }
  return page;
}

}  // namespace wendlo::tunnel
