// What the appliance logged: the syslog datagrams the holder captured from
// /dev/log (stored as a 4-byte length and the bytes), and the tool's own
// status files.
#include <cstring>

#include "appliance/appliance_impl.h"

namespace applsim {

namespace {
SyslogLine ParseSyslog(const std::string &raw)
{
    SyslogLine line;
    line.raw = raw;
    size_t pos = 0;
    if (raw.size() > 2 && raw[0] == '<') {
        size_t close = raw.find('>');
        if (close != std::string::npos && close > 1) {
            int pri = std::atoi(raw.substr(1, close - 1).c_str());
            line.priority = pri & 7;
            line.facility = pri >> 3;
            pos = close + 1;
        }
    }
    std::string rest = raw.substr(pos);
    // "Mmm dd hh:mm:ss " as the C library writes it.
    if (rest.size() >= 16 && rest[3] == ' ' && rest[6] == ' ' && rest[9] == ':' &&
        rest[12] == ':' && rest[15] == ' ')
        rest = rest.substr(16);
    size_t tagEnd = rest.find(": ");
    line.text = tagEnd == std::string::npos ? rest : rest.substr(tagEnd + 2);
    return line;
}
}  // namespace

std::vector<SyslogLine> Appliance::Syslog() const
{
    impl_->Sync();
    std::string data = detail::ReadHostFile(impl_->work + "/syslog");
    std::vector<SyslogLine> lines;
    size_t pos = impl_->syslogSkip;
    while (pos + 4 <= data.size()) {
        uint32_t len;
        std::memcpy(&len, data.data() + pos, sizeof len);
        pos += 4;
        if (pos + len > data.size()) break;
        lines.push_back(ParseSyslog(data.substr(pos, len)));
        pos += len;
    }
    return lines;
}

void Appliance::ClearSyslog()
{
    impl_->Sync();
    impl_->syslogSkip = detail::ReadHostFile(impl_->work + "/syslog").size();
}

std::string Appliance::UpdateLog() const
{
    return ReadFile("/var/log/vexaupdate.log");
}
std::string Appliance::Progress() const
{
    return ReadFile("/tmp/update.progress");
}
std::string Appliance::Message() const
{
    return ReadFile("/tmp/update.message");
}

}  // namespace applsim
