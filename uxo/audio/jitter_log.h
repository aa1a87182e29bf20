// JitterLog: an optional diagnostic log of one decoder's jitter buffer. When KAVO_JITTER_LOG names a directory,
// each decoder writes "jitter_{media id}_{unix seconds}.json" there: one compact JSON object per playout step
// with the playout clock, the wall clock and the packets inserted since the previous step.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "uxo/audio/jitter_packet.h"

namespace uxo::audio {

class JitterLog {
public:
    // Opens the log for a decoder of `media_id` when KAVO_JITTER_LOG asks for one (read at every call); any
    // failure gives no log, silently.
    static std::optional<JitterLog> open(std::uint16_t media_id);

    JitterLog(JitterLog&& other) noexcept;
    JitterLog& operator=(JitterLog&& other) noexcept;
    JitterLog(const JitterLog&) = delete;
    JitterLog& operator=(const JitterLog&) = delete;
    ~JitterLog();

    // Keeps a copy of an inserted packet (payload bytes shared) for the next line.
    void record_push(const JitterPacket& packet);
    // Writes the line of one playout step with the new playout clock and forgets the recorded pushes. Write
    // errors are ignored.
    void write_pop(std::uint32_t base);

    const std::string& path() const { return path_; }

    // The JSON text of one line, without the newline.
    static std::string format_line(std::uint32_t time, double timestamp, const std::vector<JitterPacket>& pushes);

private:
    JitterLog(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

    int fd_ = -1;
    std::string path_;
    std::vector<JitterPacket> pushes_;
};

}  // namespace uxo::audio
