// The C interface: each exported function runs on the one default session.
// Its calls of the core bind inside the library (hidden names), so a host
// function of an exported name gets only the host's own calls.
#include "interface.h"

#include <cstdarg>

#include "module_api.h"
#include "session.h"

namespace {

// Port -1 on the serial transport, threshold 2, standard error: the state a
// host finds before its first call.
enrolink::core::session default_session;

}  // namespace

enrolink::core::session &enrolink::core::the_default_session() { return default_session; }

using enrolink::core::kNoBudget;

extern "C" uint8_t module_checksum(const uint8_t *data, uint32_t len) {
    return enrolink::core::checksum(data, len);
}

extern "C" int module_init(const char *dev) {
    return uart_init(dev, enrolink::kModuleRate, enrolink::kModuleDataBits, enrolink::kModuleParity,
                     1);
}

extern "C" int module_getStatus(void) {
    return enrolink::core::get_status(default_session, kNoBudget);
}

extern "C" int module_enrollSingle(module_enroll_data request) {
    return enrolink::core::enroll_single(default_session, request, kNoBudget);
}

extern "C" int module_verify(module_user_info *result) {
    return enrolink::core::verify(default_session, result, kNoBudget);
}

extern "C" int module_getAllUserId(uint8_t *list) {
    return enrolink::core::get_all_user_id(default_session, list, kNoBudget);
}

extern "C" int module_getUserInfo(module_user_info *info) {
    return enrolink::core::get_user_info(default_session, info, kNoBudget);
}

extern "C" int module_deleteUser(uint16_t user_id) {
    return enrolink::core::delete_user(default_session, user_id, kNoBudget);
}

extern "C" int module_deleteAll(void) {
    return enrolink::core::delete_all(default_session, kNoBudget);
}

extern "C" int module_reset(void) { return enrolink::core::reset(default_session, kNoBudget); }

extern "C" int module_getVersion(uint8_t *version) {
    return enrolink::core::get_version(default_session, version, kNoBudget);
}

extern "C" int uart_init(const char *dev, int baud, int data_bits, char parity, int stop_bits) {
    (void)stop_bits;  // the line always gets one stop bit
    enrolink::core::begin_call(default_session, -1);
    return enrolink::core::open_serial(default_session, dev, baud, data_bits, parity);
}

extern "C" int uart_write(const uint8_t *data, uint32_t len, int reserved) {
    (void)reserved;
    enrolink::core::begin_call(default_session, -1);
    return enrolink::core::port_write(default_session, data, len);
}

extern "C" int uart_read(uint8_t *buf, uint32_t *len, uint32_t budget_ms) {
    enrolink::core::begin_call(default_session, -1);
    return enrolink::core::port_read(default_session, buf, len, budget_ms);
}

extern "C" void uart_clear(void) { enrolink::core::port_clear(default_session); }

extern "C" void set_log_level(uint32_t level) { default_session.log_level = level; }

extern "C" void log_print(int level, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    enrolink::core::log_line_v(default_session, level, fmt, args);
    va_end(args);
}
