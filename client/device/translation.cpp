// State translation: the platform's status maps become the published device state.
#include "client/device/translation.h"

#include <cmath>
#include <cstdio>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/device/device.h"

namespace client {

namespace {

// The pointer leads into the map, so it holds only while the map lives and the entry stays in it.
const json::Any* find(const StatusMap& m, const char* key) {
    auto it = m.find(key);
    return it == m.end() ? nullptr : &it->second;
}

/// The value when the key holds a text. Other types count as absent: the platform sends texts.
const std::string* text(const StatusMap& m, const char* key) {
    const json::Any* v = find(m, key);
    return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

void setValue(IotT& entry, const char* member, std::string value) {
    (*entry.States)[member]["value"] = json::Any(std::move(value));
}

// Any other text, and any value that is not a text, gives "none".
const char* sourceCode(const json::Any& v) {
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        if (s == "pc") return "0";
        if (s == "extend") return "1";
        if (s == "visualizer") return "2";
    }
    return "none";
}

// The key tells whether muting is on, so "off" becomes "unmute"; every other text counts as muted.
const char* muteWord(const std::string& v) {
    return v == "off" ? "unmute" : "mute";
}

// The two keys are independent: one that is absent or of the wrong type leaves the value of an
// earlier map in place.
void applyAudio(const StatusMap& m, IotT& entry, const char* muteKey, const char* volKey) {
    if (const auto* mute = text(m, muteKey)) setValue(entry, "mute", muteWord(*mute));
    const json::Any* vol = find(m, volKey);
    if (vol && vol->is_number()) setValue(entry, "volume", volumeText(vol->get<double>()));
}

}  // namespace

// Rounds towards minus infinity: 41.7 gives "41" and -0.5 gives "-1".
std::string volumeText(double v) {
    double f = std::floor(v);
    // The cast is defined only from -2^63 up to, but not including, 2^63. Larger values,
    // infinities and NaN fail this test and are formatted as doubles below.
    if (f >= -9223372036854775808.0 && f < 9223372036854775808.0) {
        return std::to_string(static_cast<int64_t>(f));
    }
    // The largest double has 309 digits before the point, so sign and terminator fit too.
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.0f", f);
    return buf;
}

// Keys missing from the map mostly leave the state as it was, so successive maps accumulate; the
// call id and the scenario list are set anew each time. `online` and `onlineSend` belong to the
// caller and carry over between maps.
Applied applyStatusMap(const StatusMap& m, DeviceState& st, const ScenarioCfg& cfg, bool& online,
                       bool& onlineSend) {
    Applied a;
    st.Tessel = true;
    if (const auto* v = text(m, "name")) st.Base.Name = *v;
    if (const auto* v = text(m, "description")) st.Base.Location = *v;
    if (const auto* v = text(m, "id")) st.Base.DevId = *v;

    // A map without this key changes neither flag and announces nothing. A value that is not a
    // text marks the device offline and clears onlineSend, so the next address is announced again.
    if (const json::Any* ip = find(m, "ipaddress")) {
        if (ip->is_string()) {
            st.Base.IPaddr = IpAddr::parse(ip->get_ref<const std::string&>());
            st.UpdateAll = true;
            online = true;
        } else {
            st.Base.IPaddr = IpAddr();
            online = false;
            onlineSend = false;
        }
        a.announce = online && !onlineSend;
    }

    std::vector<ScenarioV> list;
    for (const auto& s : cfg.findActiveList()) list.push_back({s.Id, s.Name});
    st.Scenario.List = std::move(list);

    if (const json::Any* power = find(m, "power"); power && !power->is_null()) {
        // A value that is not a text becomes the empty string and ends in the last branch:
        // standby, with no scenario found.
        const std::string p = power->is_string() ? power->get<std::string>() : std::string();
        Scenario found;
        if (p == "on") {
            st.Scenario.Standby = false;
            found = cfg.findActive();
        } else if (p == "off" || p == "disable") {
            st.Scenario.Standby = true;
            found = cfg.findStandBy();
        } else {
            st.Scenario.Standby = true;
        }
        if (!found.Id.empty()) {
            st.Scenario.Scenario = {found.Id, found.Name};
        } else {
            // The former scenario stays in the state while the list is asked for.
            a.requestScenarios = true;
        }
    }

    st.Scenario.Consistent = true;

    const auto* callid = text(m, "callid");
    st.Ipcall.CallID = callid ? *callid : std::string();

    // The entries are addressed by position, 0 for the projector, 1 for the audio and 2 for the
    // microphone, so the list must hold at least three.
    auto& platform = *st.Platform;
    if (const auto* v = text(m, "projector")) setValue(platform[0], "power", *v);
    // Looked up with find() rather than text(), so a value of another type still overwrites the
    // source, with "none".
    if (const json::Any* v = find(m, "projectorSrc"))
        setValue(platform[0], "source", sourceCode(*v));
    applyAudio(m, platform[1], "audioMute", "audioVol");
    applyAudio(m, platform[2], "micMute", "micVol");

    if (const auto* v = text(m, "ipcall")) {
        if (*v == "ringing") {
            // Ipcall.State keeps its former value; the other changes of this map stay in the state
            // and go out with a later publication.
            a.ringing = true;
        } else {
            st.Ipcall.State = *v;
        }
    }
    return a;
}

std::string onlineNotice(const std::string& id) {
    return "{\"deviceId\": " + json::quote(id) + "}";
}

// Handles one map at a time, in queue order, until get() yields nothing. `self` keeps the device
// alive across the suspensions.
boost::asio::awaitable<void> Device::drainStatusBacklog() {
    auto self = shared_from_this();
    while (auto m = co_await statusBacklog_.get()) {
        try {
            // An exception costs this one map; the loop goes on with the next.
            co_await translate(*m);
        } catch (const std::exception& e) {
            deps_.log.println(id_ + ": status map not handled:", e.what());
        }
    }
}

// When the rounds run out, the map is applied with whatever configuration is there.
boost::asio::awaitable<void> Device::translate(const StatusMap& m) {
    // Wait for the scenario configuration, at most a few rounds; `ready` is looked at before
    // each one. The configuration's arrival ends the round under way at once.
    for (int round = 0; !ready_ && round < deps_.limits.configPolls; ++round) {
        // as_tuple turns the cancellation by syncScenario() into a returned error code instead of
        // an exception; it is ignored because the loop condition decides.
        configWait_.expires_after(deps_.limits.configPoll);
        (void)co_await configWait_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }

    const Applied a = applyStatusMap(m, state_, scenario_, online_, onlineSend_);
    if (deps_.observer.mapTranslated) deps_.observer.mapTranslated();
    if (a.announce) {
        const std::string devId = state_.Base.DevId;
        auto err = co_await link_.publishAwait("vantrel/device/online", onlineNotice(devId));
        countPublication(deps_.observer, err);
        if (err.failed()) {
            deps_.out.printf("device %s send online msg failed %s\n", devId, err);
        } else {
            // Set only on success, so after a failure the next map with an address announces the
            // device again.
            onlineSend_ = true;
        }
    }
    if (a.requestScenarios) requestScenarioList();  // its outcome is not waited for
    // Placed after the notice and the scenario request, which a ringing map can still cause.
    if (a.ringing) co_return;

    infra::Logger& log = deps_.log;
    // Without an address, a fresh state carrying just the device id goes out in place of the full
    // one.
    if (!state_.Base.IPaddr.present()) {
        DeviceState notice;
        notice.DeviceID = id_;
        publish("vantrel/device/offline", json::encode(notice),
                [&log, id = id_](const infra::Error& err) {
                    log.printf("publish dev %s offline failed %s", id, err);
                });
        co_return;
    }

    const std::vector<iot::RpcIot>& records = *co_await iot_.currentList();
    std::vector<IotT> iotList;
    iotList.reserve(records.size());
    for (const auto& r : records) {
        IotT t;
        t.Index = r.Device.Index;
        t.Class = r.Class;
        t.Name = r.Device.Name;
        iotList.push_back(std::move(t));
    }
    // Replaced as a whole, so sub-devices no longer in the current list vanish from the published
    // state.
    state_.Iot = std::move(iotList);
    publish("vantrel/device/state", json::encode(state_),
            [&log, id = id_](const infra::Error& err) {
                log.printf("publish dev %s state failed %s", id, err);
            });
}

}  // namespace client
