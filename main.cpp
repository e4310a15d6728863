// vantreltessel: bridges a room-equipment platform to the maker's MQTT world.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "client/runtime.h"
#include "db/mongo.h"
#include "infra/log.h"

namespace {

void usage(std::FILE* to) {
    std::fputs(
        "usage: vantreltessel [--config PATH]\n"
        "  --config PATH  configuration file (default /etc/vantreltessel.conf)\n"
        "  --version      print the version and exit\n"
        "  --help         print this text and exit\n",
        to);
}

}  // namespace

int main(int argc, char** argv) {
    client::RuntimeOptions opts;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--config" && i + 1 < argc) {
            opts.configPath = argv[++i];
        } else if (arg.rfind("--config=", 0) == 0) {
            opts.configPath = arg.substr(9);
        } else if (arg == "--version") {
            std::printf("vantreltessel %s\n", VT_VERSION);
            return 0;
        } else if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        } else {
            std::fprintf(stderr, "vantreltessel: unknown argument %s\n", arg.c_str());
            usage(stderr);
            return 2;
        }
    }

    infra::Logger log;
    infra::Printer out;

    // The database client comes first; without it the service does not start.
    infra::Error err;
    db::Mongo mongo(db::kDefaultUri, err);
    if (err) {
        log.println(err);
        return 1;
    }

    client::Runtime rt(opts, log, out, mongo);
    client::Run(rt);
    // The service runs until it is killed.
    for (;;) pause();
}
