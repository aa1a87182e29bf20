/*
 * Implements JitterLog. open picks a file from KAVO_JITTER_LOG, record_push collects the packets
 * inserted between playout steps, and write_pop writes them as one hand-built JSON line per step
 * and starts a new collection. Moves hand the file descriptor over and leave -1 behind, so only
 * one object closes it.
 */
#include "uxo/audio/jitter_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <utility>

#include <nlohmann/json.hpp>

#include "uxo/audio/block.h"
#include "vask/common/wire/base64.h"
#include "vask/common/utf8.h"

namespace uxo::audio {

namespace {

void append_f64(std::string& out, double v) {
    // JSON has no NaN or infinity, so those values are written as null.
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    // nlohmann writes the shortest text that reads back to the same double.
    out += nlohmann::json(v).dump();
}

// Keys come out in this fixed order. The payload is standard base64, and the hint is split into
// its secs and nanos fields.
void append_packet(std::string& out, const JitterPacket& p) {
    out += "{\"sequence_number\":";
    out += std::to_string(p.sequence_number);
    out += ",\"time_point\":";
    out += std::to_string(p.time_point);
    out += ",\"payload\":\"";
    out += vask::common::base64::encode_standard(p.payload.span());
    out += "\",\"is_end_of_spurt\":";
    out += p.is_end_of_spurt ? "true" : "false";
    out += ",\"full_rtt_hint\":{\"secs\":";
    out += std::to_string(p.full_rtt_hint.secs);
    out += ",\"nanos\":";
    out += std::to_string(p.full_rtt_hint.nanos);
    out += "},\"qos\":";
    if (!p.qos) {
        out += "null";
    } else {
        out += '[';
        for (std::size_t i = 0; i < p.qos->size(); ++i) {
            if (i != 0) out += ',';
            append_f64(out, (*p.qos)[i]);
        }
        out += ']';
    }
    out += '}';
}

}  // namespace

std::optional<JitterLog> JitterLog::open(std::uint16_t media_id) {
    const char* dir = std::getenv("KAVO_JITTER_LOG");
    if (dir == nullptr) return std::nullopt;
    std::string value(dir);
    if (vask::common::utf8::validate(value)) return std::nullopt;
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec < 0) return std::nullopt;
    std::string name = "jitter_" + std::to_string(media_id) + "_" + std::to_string(ts.tv_sec) + ".json";
    std::string path;
    // An empty value writes into the current directory, and a trailing slash is not doubled.
    if (value.empty()) {
        path = name;
    } else if (value.back() == '/') {
        path = value + name;
    } else {
        path = value + "/" + name;
    }
    // O_CLOEXEC keeps the descriptor out of child processes, and an existing file with the same
    // name is truncated.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::nullopt;
    return JitterLog(fd, std::move(path));
}

JitterLog::JitterLog(JitterLog&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), pushes_(std::move(other.pushes_)) {}

JitterLog& JitterLog::operator=(JitterLog&& other) noexcept {
    if (this != &other) {
        // Closes this object's own descriptor before taking the other's, so none is left open.
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
        pushes_ = std::move(other.pushes_);
    }
    return *this;
}

JitterLog::~JitterLog() {
    if (fd_ >= 0) ::close(fd_);
}

void JitterLog::record_push(const JitterPacket& packet) { pushes_.push_back(packet); }

// time is the playout clock after the step's advance, and timestamp is the wall clock in seconds.
std::string JitterLog::format_line(std::uint32_t time, double timestamp, const std::vector<JitterPacket>& pushes) {
    std::string line = "{\"time\":";
    line += std::to_string(time);
    line += ",\"timestamp\":";
    append_f64(line, timestamp);
    line += ",\"pushes\":[";
    for (std::size_t i = 0; i < pushes.size(); ++i) {
        if (i != 0) line += ',';
        append_packet(line, pushes[i]);
    }
    line += "]}";
    return line;
}

void JitterLog::write_pop(std::uint32_t base) {
    double now = wall_clock_seconds();
    // The pushes are taken even when there is no file, so a moved-from log does not grow. clear
    // gives the moved-from vector a defined empty state.
    std::vector<JitterPacket> pushes = std::move(pushes_);
    pushes_.clear();
    if (fd_ < 0) return;
    std::string line = format_line(base, now, pushes);
    line += '\n';
    // Unbuffered; a failed write ends this line where it stopped.
    std::size_t done = 0;
    // write may take only part of the line. The loop resumes after that part, retries on EINTR,
    // and gives up on an error or zero, leaving a partial line in the file.
    while (done < line.size()) {
        ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace uxo::audio
