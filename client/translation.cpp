// State translation: the platform's status maps become the published device state.
#include "client/translation.h"

#include <cmath>
#include <cstdio>

#include "client/device.h"
#include "client/runtime.h"

namespace client {

namespace {

// A key holding null still gives a pointer here; only a missing key gives nullptr. The address
// handling in applyStatusMap relies on that difference.
const json::Any* find(const StatusMap& m, const char* key) {
    auto it = m.find(key);
    return it == m.end() ? nullptr : &it->second;
}

/// The value when the key holds a text. Other types count as absent: the platform sends texts.
const std::string* text(const StatusMap& m, const char* key) {
    // The returned pointer refers into `m`, so it is good only while the map lives and is
    // unchanged.
    const json::Any* v = find(m, key);
    return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// `entry.States` must point at a map. The member is created on its first write, and its other
// fields stay as they were.
void setValue(IotT& entry, const char* member, std::string value) {
    (*entry.States)[member]["value"] = json::Any(std::move(value));
}

// The match is exact, so "PC" gives "none", as does a value that is not a text.
const char* sourceCode(const json::Any& v) {
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        if (s == "pc") return "0";
        if (s == "extend") return "1";
        if (s == "visualizer") return "2";
    }
    return "none";
}

// Only the exact word "off" unmutes; an empty or unknown text counts as muted.
const char* muteWord(const std::string& v) { return v == "off" ? "unmute" : "mute"; }

// The two keys are independent, and a missing one leaves its last value in place. A volume sent as
// a text is ignored.
void applyAudio(const StatusMap& m, IotT& entry, const char* muteKey, const char* volKey) {
    if (const auto* mute = text(m, muteKey)) setValue(entry, "mute", muteWord(*mute));
    const json::Any* vol = find(m, volKey);
    if (vol && vol->is_number()) setValue(entry, "volume", volumeText(vol->get<double>()));
}

}  // namespace

// Rounds down, not towards zero: -12.5 becomes "-13".
std::string volumeText(double v) {
    double f = std::floor(v);
    // The upper bound is exclusive because 2^63 does not fit an int64_t while -2^63 does; casting
    // a value outside the range would be undefined. NaN fails both comparisons and is printed
    // below.
    if (f >= -9223372036854775808.0 && f < 9223372036854775808.0) {
        return std::to_string(static_cast<int64_t>(f));
    }
    // The largest double has 309 digits before the point, so the buffer also has room for the sign
    // and the final NUL.
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.0f", f);
    return buf;
}

// Merges one map into the lasting state: most missing keys leave their fields alone, so an empty
// map keeps what is known about the device and can serve to publish it anew. It sends nothing
// itself but reports in `Applied` what the caller must do. The caller holds the lock that guards
// the state, the configuration and the two flags.
Applied applyStatusMap(const StatusMap& m, DeviceState& st, const ScenarioCfg& cfg, bool& online,
                       bool& onlineSend) {
    Applied a;
    st.Tessel = true;
    if (const auto* v = text(m, "name")) st.Base.Name = *v;
    if (const auto* v = text(m, "description")) st.Base.Location = *v;
    if (const auto* v = text(m, "id")) st.Base.DevId = *v;

    // Three cases: no key changes nothing, a text puts the device online, and any other value,
    // null included, takes it offline. Going offline also clears `onlineSend`, so the next address
    // is announced again.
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
        // Stays true for later maps with an address until the caller has sent the notice and set
        // `onlineSend`.
        a.announce = online && !onlineSend;
    }

    std::vector<ScenarioV> list;
    for (const auto& s : cfg.findActiveList()) list.push_back({s.Id, s.Name});
    st.Scenario.List = std::move(list);

    // A null counts as absent. Any other value that is not a text becomes an empty string and ends
    // in the last branch: standby, with no scenario looked up.
    if (const json::Any* power = find(m, "power"); power && !power->is_null()) {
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
            // The scenario recorded earlier stays in the state until a later map finds one.
            a.requestScenarios = true;
        }
    }

    st.Scenario.Consistent = true;

    // Unlike most fields, this one is rewritten by every map: without a "callid" text it becomes
    // empty.
    const auto* callid = text(m, "callid");
    st.Ipcall.CallID = callid ? *callid : std::string();

    // The entries are addressed by position (0 projector, 1 audio, 2 microphone), so the list must
    // hold at least three.
    auto& platform = *st.Platform;
    if (const auto* v = text(m, "projector")) setValue(platform[0], "power", *v);
    if (const json::Any* v = find(m, "projectorSrc")) setValue(platform[0], "source", sourceCode(*v));
    applyAudio(m, platform[1], "audioMute", "audioVol");
    applyAudio(m, platform[2], "micMute", "micVol");

    if (const auto* v = text(m, "ipcall")) {
        if (*v == "ringing") {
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

// Runs until the queue yields no more maps. The catch sits inside the loop, so a map that throws
// costs only itself and the next one is still handled.
void Device::ParseState() {
    while (auto m = c->get()) {
        try {
            translate(*m);
        } catch (const std::exception& e) {
            rt_.log.println(Id + ": status map not handled:", e.what());
        }
    }
}

void Device::translate(const StatusMap& m) {
    // Wait for the scenario configuration, at most a few rounds.
    for (int round = 0;; ++round) {
        {
            // The lock covers only the check, not the sleep, so that another thread can take it
            // and set `ready`.
            std::lock_guard lk(ctxLocker);
            if (ready) break;
        }
        // With configPolls at 3 this checks four times and sleeps three times, then goes on
        // without the configuration.
        if (round == rt_.opts.timing.configPolls) break;
        if (!rt_.stopper.sleepFor(rt_.opts.timing.configPoll)) return;
    }

    Applied a;
    bool addressKnown;
    std::string devId;
    {
        // What is needed later is copied out under the lock, so that publishing does not hold it.
        std::lock_guard lk(ctxLocker);
        a = applyStatusMap(m, State, scenario, online, onlineSend);
        addressKnown = State.Base.IPaddr.present();
        devId = State.Base.DevId;
    }
    if (a.announce) {
        if (auto err = Publish("vantrel/device/online", onlineNotice(devId))) {
            rt_.out.printf("device %s send online msg failed %s\n", devId, err);
        } else {
            onlineSend = true;
        }
    }
    if (a.requestScenarios) requestScenarioListLater();
    // A ringing call ends here without a state message; whatever else the map changed stays in
    // `State` for the next one.
    if (a.ringing) return;

    if (!addressKnown) {
        // A fresh object carrying only the id is sent, so none of the recorded state goes out with
        // the offline notice.
        DeviceState notice;
        notice.DeviceID = Id;
        if (auto err = Publish("vantrel/device/offline", json::encode(notice))) {
            rt_.log.printf("publish dev %s offline failed %s", Id, err);
        }
        return;
    }

    auto [records, err] = GetIotList("");
    std::vector<IotT> iotList;
    for (const auto& r : records) {
        IotT t;
        t.Index = r.Device.Index;
        t.Class = r.Class;
        t.Name = r.Device.Name;
        iotList.push_back(std::move(t));
    }
    std::string payload;
    {
        // The list was fetched without the lock. Storing it and encoding under one lock makes the
        // payload a consistent snapshot, and the publishing again happens outside.
        std::lock_guard lk(ctxLocker);
        State.Iot = std::move(iotList);
        payload = json::encode(State);
    }
    if (auto perr = Publish("vantrel/device/state", payload)) {
        rt_.log.printf("publish dev %s state failed %s", Id, perr);
    }
}

}  // namespace client
