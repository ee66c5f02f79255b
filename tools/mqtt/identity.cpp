#include "mqtt/identity.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "core.hpp"

namespace strix::tool {

Credentials readCredentials(const MqttOptions& o, const MqttUrl& url) {
    Credentials c;
    c.user = url.username;
    if (o.password_file) {
        std::ifstream in(*o.password_file);
        if (!in) throw Failure("cannot read the MQTT password file " + *o.password_file + ": " + std::strerror(errno));
        std::string user, password;
        std::getline(in, user);
        const bool has_password = static_cast<bool>(std::getline(in, password));
        for (std::string* s : {&user, &password}) {
            if (!s->empty() && s->back() == '\r') s->pop_back();
        }
        if (user.empty())
            throw Failure("the MQTT password file " + *o.password_file +
                          " has no user name on its first line (the password goes on the second)");
        c.user = user;
        if (has_password) c.password = password;
        return c;
    }
    if (const char* u = std::getenv(MQTT_USERNAME_ENV); u && *u) c.user = u;
    if (const char* p = std::getenv(MQTT_PASSWORD_ENV); p) c.password = p;
    if (c.password && !c.user) throw Failure(std::string(MQTT_PASSWORD_ENV) + " is set but no user name is given");
    return c;
}

std::string clientId(const MqttUrl& url) {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) std::strcpy(host, "host");
    uint32_t h = 2166136261u;  // FNV-1a
    for (char c : url.topic) {
        h ^= static_cast<uint8_t>(c);
        h *= 16777619u;
    }
    char id[320];
    std::snprintf(id, sizeof id, "strix-bno055-%s-%08x", host, h);
    return id;
}

}  // namespace strix::tool
