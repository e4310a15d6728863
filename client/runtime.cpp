#include "client/runtime.h"

#include "client/device.h"

namespace client {

bool Stopper::sleepFor(std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    return !cv_.wait_for(lk, d, [&] { return stopped_; });
}

bool Stopper::stopping() const {
    std::lock_guard lk(mu_);
    return stopped_;
}

void Stopper::stop() {
    std::lock_guard lk(mu_);
    stopped_ = true;
    cv_.notify_all();
}

Runtime::Runtime(RuntimeOptions o, infra::Logger& l, infra::Printer& p, db::Mongo& m)
    : log(l), out(p), opts(std::move(o)), mongo(m), ClientInst(*this) {}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
    stopper.stop();
    ctrlChan.close();
    ClientInst.event.close();
    std::vector<std::shared_ptr<Device>> devices;
    {
        std::shared_lock lk(ClientInst.dlocker);
        for (auto& [id, q] : ClientInst.device) q->close();
        for (auto& [id, d] : ClientInst.devices) devices.push_back(d);
    }
    ClientInst.joinTasks();
    for (auto& d : devices) d->stop();
}

void Run(Runtime& rt) {
    rt.ClientInst.ReadConfig();
    rt.ClientInst.startTasks();
}

}  // namespace client
