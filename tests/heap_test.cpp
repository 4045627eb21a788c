// The library never touches the heap: every allocation call made by the
// calling thread while a command runs (tracing on) is counted, and must be 0.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>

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

// Counts the heap calls of `call` on this thread, with tracing on so that
// the traces are formatted too.
long heap_calls_of(const std::function<int()> &call, int *result) {
    set_log_level(4);
    heap_calls = 0;
    watching = true;
    *result = call();
    watching = false;
    return heap_calls;
}

class HeapUse : public ModuleTest, public ::testing::WithParamInterface<CommandCall> {};

TEST_P(HeapUse, NoneWhileACommandRuns) {
    CallerArea area;
    answer(GetParam().good_answer);
    int result = 0;
    EXPECT_EQ(heap_calls_of([&] { return GetParam().call(area); }, &result), 0);
    EXPECT_EQ(result, GetParam().good_result);
    // The trace really ran, so formatting was part of what was watched.
    EXPECT_NE(log().find("-------------recv end -------------"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Commands, HeapUse, ::testing::ValuesIn(command_calls()), CaseName());

// Failure paths format their messages too.
struct FailureCase : NamedCase {
    const char *command;  // a name from command_calls()
    Bytes answer;
};

class HeapUseOnFailure : public ModuleTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(HeapUseOnFailure, NoneWhileACommandFails) {
    CallerArea area;
    answer(GetParam().answer);
    int result = 0;
    const CommandCall &command = command_call(GetParam().command);
    EXPECT_EQ(heap_calls_of([&] { return command.call(area); }, &result), 0);
    EXPECT_EQ(result, -1);
    EXPECT_NE(log().find("-------------recv end -------------"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, HeapUseOnFailure,
    ::testing::Values(FailureCase{{"ErrorCode"}, "GetStatus", vmod::reply(vmod::kStatus, 0x09)},
                      FailureCase{{"BadCheckByte"},
                                  "DeleteUser",
                                  with_wrong_check_byte(vmod::reply(vmod::kDeleteUser, 0))}),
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
