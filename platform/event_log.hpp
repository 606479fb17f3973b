#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tarvex::platform {

// The kinds of entry the service-mode logger writes, with the numbers operators
// know from event viewers.
enum class EventType : std::uint16_t {
    Error = 1,
    Warning = 2,
    Information = 4,
    AuditSuccess = 8,
};

// How entries reach the system log.
enum class EventLogProtocol {
    // The journal's native datagram protocol: the event id travels as a field of
    // its own (TARVEX_EVENT_ID) and multi-line text stays intact.
    Journal,
    // Classic syslog datagrams (the form syslog(3) writes); they have no place for
    // an event id, so only the text and the priority are sent.
    Syslog,
};

struct EventLogTarget {
    std::string socket_path;
    EventLogProtocol protocol = EventLogProtocol::Syslog;
};

// The journal socket when the machine runs one, otherwise /dev/log.
EventLogTarget default_event_log_target();

// A registered source of system-log entries. Registering connects to the log's
// socket, so a machine without a system log fails at start-up instead of losing
// every later entry silently.
class EventSource {
  public:
    static Result<std::unique_ptr<EventSource>> register_source(std::string name);
    static Result<std::unique_ptr<EventSource>> register_source(std::string name,
                                                                EventLogTarget target);
    ~EventSource();
    EventSource(const EventSource&) = delete;
    EventSource& operator=(const EventSource&) = delete;

    // Writes one entry. Returns false when the log did not take it; callers that
    // cannot do anything about a lost entry ignore the result.
    bool report(EventType type, std::uint32_t event_id, std::string_view text);

    const std::string& name() const noexcept { return name_; }

  private:
    EventSource(std::string name, EventLogTarget target, int fd);
    bool send(const std::string& datagram);
    bool reconnect();

    std::string name_;
    EventLogTarget target_;
    std::mutex mutex_;
    int fd_;
};

}  // namespace tarvex::platform
