// A minimal C++ host: open and lock the module's port, query its state,
// list its users. Every failure is an enrolink::Error that says why.
//
//   host-cxx /dev/ttyUSB0
#include <cstdio>
#include <enrolink.hpp>

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DEVICE\n", argv[0]);
        return 2;
    }
    try {
        enrolink::Module module{argv[1]};
        module.status();
        std::printf("module ready\n");
        const auto ids = module.user_ids();
        std::printf("%zu users:", ids.size());
        for (const enrolink::UserId id : ids) {
            std::printf(" %u", static_cast<unsigned>(id.value()));
        }
        std::printf("\n");
    } catch (const enrolink::Error &e) {
        std::fprintf(stderr, "%s (%s)\n", e.what(), enrolink::kind_name(e.kind()));
        return 1;
    }
    return 0;
}
