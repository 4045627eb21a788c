// The library never touches the heap: every allocation call made by the
// calling thread while a command runs (tracing on) is counted, and must be 0.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "command_calls.h"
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
    const char *command;  // a name from command_calls()
    Bytes answer;
    int result;
};

// Every command on its good reply; failure paths format their messages too.
std::vector<HeapCase> heap_cases() {
    std::vector<HeapCase> cases;
    for (const CommandCall &call : command_calls()) {
        cases.push_back({{call.name}, call.name, call.good_answer, call.good_result});
    }
    cases.push_back({{"ErrorCode"}, "GetStatus", vmod::reply(protocol::kStatus, 0x09), -1});
    cases.push_back({{"BadCheckByte"},
                     "DeleteUser",
                     with_wrong_check_byte(vmod::reply(protocol::kDelete, 0)),
                     -1});
    return cases;
}

class HeapUse : public ModuleTest, public ::testing::WithParamInterface<HeapCase> {};

TEST_P(HeapUse, NoneWhileACommandRuns) {
    const CommandCall &command = command_call(GetParam().command);
    CallerArea area;
    answer(GetParam().answer);
    set_log_level(4);  // the traces are formatted too
    heap_calls = 0;
    watching = true;
    const int result = command.call(area);
    watching = false;
    EXPECT_EQ(result, GetParam().result);
    EXPECT_EQ(heap_calls, 0);
    // The trace really ran, so formatting was part of what was watched.
    EXPECT_NE(log().find("-------------recv end -------------"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Commands, HeapUse, ::testing::ValuesIn(heap_cases()), CaseName());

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
