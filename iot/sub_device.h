// The IoT sub-device records: what the maker's server attaches to a bridged device, and how one
// is stored, with its owner and class, as a document of the collection "iot".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "infra/json.h"

namespace iot {

namespace json = infra::json;

/// One entry of a sub-device's property list. Stored and returned, not interpreted.
struct IotProperty {
    std::string Key;
    std::string Type;
    std::string Name;
    json::Any Value;  // any JSON value; numbers read from JSON are doubles
    std::string Description;
    bool Force = false;

    static constexpr auto jsonFields() {
        return std::tuple{
            json::field("key", &IotProperty::Key),
            json::field("type", &IotProperty::Type),
            json::field("name", &IotProperty::Name),
            json::field("value", &IotProperty::Value),
            json::field("description", &IotProperty::Description),
            json::field("force", &IotProperty::Force),
        };
    }
    friend bool operator==(const IotProperty&, const IotProperty&) = default;
};

/// One sub-device. Every key is always written; an absent map or list is written as null.
struct Iot {
    int64_t Index = 0;  // number within its class on its device; 0 to 9 when assigned
    std::string Name;
    std::string ModelId;
    std::string ModelName;
    std::string Handler;
    std::optional<std::map<std::string, json::Any>> States;
    std::optional<std::map<std::string, json::Any>> Resource;
    std::string Group;
    std::optional<std::vector<IotProperty>> Proterty;

    static constexpr auto jsonFields() {
        return std::tuple{
            json::field("index", &Iot::Index),
            json::field("name", &Iot::Name),
            json::field("modelId", &Iot::ModelId),
            json::field("modelName", &Iot::ModelName),
            json::field("handler", &Iot::Handler),
            json::field("states", &Iot::States),
            json::field("resource", &Iot::Resource),
            json::field("group", &Iot::Group),
            // The key is "properities", on the wire and in the database alike.
            json::field("properities", &Iot::Proterty),
        };
    }
    friend bool operator==(const Iot&, const Iot&) = default;
};

/// The stored record: a sub-device with the id of its owning device and its class.
struct RpcIot {
    std::string DeviceId;  // the platform's id of the owning device
    std::string Class;     // "camera", "computer", ...
    Iot Device;

    static constexpr auto jsonFields() {
        return std::tuple{
            json::field("devId", &RpcIot::DeviceId),
            json::field("class", &RpcIot::Class),
            json::field("device", &RpcIot::Device),
        };
    }
    friend bool operator==(const RpcIot&, const RpcIot&) = default;
};

}  // namespace iot
