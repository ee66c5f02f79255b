// Who the tool is to the broker: its client ID and its credentials.
#pragma once

#include <optional>
#include <string>

#include "mqtt/options.hpp"

namespace strix::tool {

struct Credentials {
    std::optional<std::string> user;
    std::optional<std::string> password;
};

// From --mqtt-password-file (user name on the first line, password on the
// second), else the URL's user and the environment; throws Failure.
Credentials readCredentials(const MqttOptions& o, const MqttUrl& url);

// One session per host and topic, the same on every run, so that the broker
// keeps it across outages.
std::string clientId(const MqttUrl& url);

}  // namespace strix::tool
