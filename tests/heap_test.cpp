// The library never touches the heap: every allocation call made by the
// calling thread while a command runs (tracing on) is counted, and must be 0.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>

#include "enrolink.h"
#include "fixture.h"

// The C library's own entry points, which the replacements below forward to.
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *pointer, size_t size);
void __libc_free(void *pointer);
void *__libc_memalign(size_t alignment, size_t size);
}
// NOLINTEND(bugprone-reserved-identifier)

namespace {

// Only the test's own thread is watched: the virtual module's thread
// allocates freely on the far side of the line.
thread_local bool watching = false;
thread_local long heap_calls = 0;

void note_call() {
    if (watching) {
        ++heap_calls;
    }
}

}  // namespace

extern "C" void *malloc(size_t size) {
    note_call();
    return __libc_malloc(size);
}

extern "C" void *calloc(size_t count, size_t size) {
    note_call();
    return __libc_calloc(count, size);
}

extern "C" void *realloc(void *pointer, size_t size) {
    note_call();
    return __libc_realloc(pointer, size);
}

extern "C" void free(void *pointer) {
    note_call();
    __libc_free(pointer);
}

extern "C" void *memalign(size_t alignment, size_t size) {
    note_call();
    return __libc_memalign(alignment, size);
}

extern "C" int posix_memalign(void **out, size_t alignment, size_t size) {
    note_call();
    *out = __libc_memalign(alignment, size);
    return *out == nullptr ? ENOMEM : 0;
}

extern "C" void *aligned_alloc(size_t alignment, size_t size) {
    note_call();
    return __libc_memalign(alignment, size);
}

namespace {

using vmod::Bytes;

struct HeapCase : NamedCase {
    Bytes answer;
    std::function<int()> call;
    int result;
};

Bytes user_reply(uint8_t id) {
    Bytes result{0x00, 0x07};
    result.resize(2 + 32, 'h');
    result.push_back(0x01);
    return vmod::reply(id, 0, result);
}

module_user_info record_of_user_seven() {
    module_user_info info{};
    info.id_low = 0x07;
    return info;
}

class HeapUse : public ModuleTest, public ::testing::WithParamInterface<HeapCase> {};

TEST_P(HeapUse, NoneWhileACommandRuns) {
    set_log_level(4);  // the traces are formatted too
    answer(GetParam().answer);
    heap_calls = 0;
    watching = true;
    const int result = GetParam().call();
    watching = false;
    EXPECT_EQ(result, GetParam().result);
    EXPECT_EQ(heap_calls, 0);
    // The trace really ran, so formatting was part of what was watched.
    EXPECT_NE(log().find("-------------recv end -------------"), std::string::npos);
}

uint8_t buffer[600];

INSTANTIATE_TEST_SUITE_P(
    Commands, HeapUse,
    ::testing::Values(
        HeapCase{{"Reset"}, vmod::reply(vmod::kReset, 0), [] { return module_reset(); }, 0},
        HeapCase{{"GetStatus"},
                 vmod::reply(vmod::kStatus, 0, {0}),
                 [] { return module_getStatus(); },
                 0},
        HeapCase{{"Verify"},
                 user_reply(vmod::kVerify),
                 [] {
                     module_user_info info{};
                     return module_verify(&info);
                 },
                 0},
        HeapCase{{"EnrollSingle"},
                 vmod::reply(vmod::kEnrol, 0, {0x00, 0x07}),
                 [] { return module_enrollSingle(module_enroll_data{}); },
                 7},
        HeapCase{{"DeleteUser"},
                 vmod::reply(vmod::kDeleteUser, 0),
                 [] { return module_deleteUser(7); },
                 0},
        HeapCase{
            {"DeleteAll"}, vmod::reply(vmod::kDeleteAll, 0), [] { return module_deleteAll(); }, 0},
        HeapCase{{"GetUserInfo"},
                 user_reply(vmod::kUserInfo),
                 [] {
                     module_user_info info = record_of_user_seven();
                     return module_getUserInfo(&info);
                 },
                 0},
        HeapCase{{"GetAllUserId"},
                 vmod::reply(vmod::kUserList, 0, {2, 0, 1, 0, 7}),
                 [] { return module_getAllUserId(buffer); },
                 2},
        HeapCase{{"GetVersion"},
                 vmod::reply(vmod::kVersion, 0, Bytes(32, 'v')),
                 [] { return module_getVersion(buffer); },
                 0},
        // Failure paths format their messages too.
        HeapCase{
            {"ErrorCode"}, vmod::reply(vmod::kStatus, 0x09), [] { return module_getStatus(); }, -1},
        HeapCase{{"BadCheckByte"},
                 with_wrong_check_byte(vmod::reply(vmod::kDeleteUser, 0)),
                 [] { return module_deleteUser(1); },
                 -1}),
    CaseName());

TEST(HeapCounter, SeesAnAllocation) {
    // The counter itself works: a real allocation on this thread is seen.
    heap_calls = 0;
    watching = true;
    void *volatile block = std::malloc(16);
    std::free(block);
    watching = false;
    EXPECT_EQ(heap_calls, 2);
}

}  // namespace
