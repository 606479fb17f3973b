/*
 * Sends entries to the system log as single datagrams over a connected Unix socket. Registering
 * picks a target, connects to it and gives the descriptor to the new EventSource, which closes it
 * in its destructor. Each report builds one datagram in the target's protocol and passes it to
 * send, which holds the mutex while it uses or replaces the descriptor. Entries may therefore be
 * reported from several threads.
 */
#include "platform/event_log.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

namespace tarvex::platform {
namespace {

constexpr const char* journal_socket = "/run/systemd/journal/socket";
constexpr const char* syslog_socket = "/dev/log";
constexpr int facility_daemon = 3;

// The lower the number, the more severe the entry. An EventType outside the four cases falls
// through to 6, info.
int syslog_severity(EventType type) {
    switch (type) {
        case EventType::Error:
            return 3;  // err
        case EventType::Warning:
            return 4;  // warning
        case EventType::Information:
            return 6;  // info
        case EventType::AuditSuccess:
            return 7;  // debug
    }
    return 6;
}

Result<int> connect_datagram(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path that fills sun_path is refused too, which keeps one byte for the terminating zero
    // that the zeroed address supplies.
    if (path.size() >= sizeof(address.sun_path)) {
        return make_error("system log socket path is too long: {}", path);
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return make_error(std::system_category().message(errno));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        // Kept before close, which may overwrite errno.
        int error = errno;
        close(fd);
        return make_error("cannot connect to the system log at {}: {}", path,
                          std::system_category().message(error));
    }
    return fd;
}

void append_journal_field(std::string& out, std::string_view key, std::string_view value) {
    // The binary form (name, newline, little-endian 64-bit length, data) carries any
    // bytes, line feeds included.
    out.append(key);
    out.push_back('\n');
    // Written byte by byte, lowest first, so the result does not depend on the machine's byte
    // order: a size of 300 gives 2c 01 and six zero bytes.
    std::uint64_t size = value.size();
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<char>((size >> (8 * i)) & 0xff));
    out.append(value);
    out.push_back('\n');
}

// The plain "KEY=value" line is enough here, as a decimal number can't contain a line feed.
void append_journal_field(std::string& out, std::string_view key, long value) {
    out.append(key);
    out.push_back('=');
    out.append(std::to_string(value));
    out.push_back('\n');
}

}  // namespace

EventLogTarget default_event_log_target() {
    struct stat st {};
    // Only an existing socket selects the journal. The fallback is returned without a check, so a
    // missing /dev/log shows up as a connect error at registration.
    if (stat(journal_socket, &st) == 0 && S_ISSOCK(st.st_mode)) {
        return {journal_socket, EventLogProtocol::Journal};
    }
    return {syslog_socket, EventLogProtocol::Syslog};
}

Result<std::unique_ptr<EventSource>> EventSource::register_source(std::string name) {
    return register_source(std::move(name), default_event_log_target());
}

Result<std::unique_ptr<EventSource>> EventSource::register_source(std::string name,
                                                                  EventLogTarget target) {
    auto fd = connect_datagram(target.socket_path);
    if (!fd)
        return tl::unexpected(fd.error());
    return std::unique_ptr<EventSource>(new EventSource(std::move(name), std::move(target), *fd));
}

EventSource::EventSource(std::string name, EventLogTarget target, int fd)
    : name_(std::move(name)), target_(std::move(target)), fd_(fd) {}

EventSource::~EventSource() {
    if (fd_ >= 0)
        close(fd_);
}

// Runs with the mutex held by send. The new socket is connected before the old one is closed, so a
// failed attempt leaves fd_ as it was and a later entry can try again.
bool EventSource::reconnect() {
    auto fd = connect_datagram(target_.socket_path);
    if (!fd)
        return false;
    if (fd_ >= 0)
        close(fd_);
    fd_ = *fd;
    return true;
}

bool EventSource::send(const std::string& datagram) {
    std::lock_guard lock(mutex_);
    // MSG_NOSIGNAL makes a broken connection an error return instead of a SIGPIPE that would end
    // the process.
    if (fd_ >= 0 && ::send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL) >= 0)
        return true;
    int error = fd_ < 0 ? ENOTCONN : errno;
    // A restarted log daemon leaves our connected socket dangling: connect once more
    // and retry; any other failure loses the entry.
    if (error != ECONNREFUSED && error != ENOTCONN)
        return false;
    if (!reconnect())
        return false;
    // There is no second reconnect: if this send fails as well, the entry is lost and the caller
    // gets false.
    return ::send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL) >= 0;
}

// Builds the whole entry before send takes the lock, so formatting does not hold up other threads.
// The event id is used only in the journal branch.
bool EventSource::report(EventType type, std::uint32_t event_id, std::string_view text) {
    std::string datagram;
    if (target_.protocol == EventLogProtocol::Journal) {
        append_journal_field(datagram, "MESSAGE", text);
        append_journal_field(datagram, "PRIORITY", syslog_severity(type));
        append_journal_field(datagram, "SYSLOG_FACILITY", facility_daemon);
        append_journal_field(datagram, "SYSLOG_IDENTIFIER", name_);
        append_journal_field(datagram, "SYSLOG_PID", static_cast<long>(getpid()));
        append_journal_field(datagram, "TARVEX_EVENT_ID", static_cast<long>(event_id));
    } else {
        std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        char stamp[32];
        std::strftime(stamp, sizeof(stamp), "%b %e %H:%M:%S", &local);
        // The number in angle brackets is the facility times 8 plus the severity: a Warning gives
        // 3 * 8 + 4 = 28.
        datagram = fmt::format("<{}>{} {}[{}]: {}", facility_daemon * 8 + syslog_severity(type),
                               stamp, name_, getpid(), text);
    }
    return send(datagram);
}

}  // namespace tarvex::platform
