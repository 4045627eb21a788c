#include "fixture.h"

#include <thread>
#include <vector>

#include "common/library_messages.h"

void ModuleTest::SetUp() {
    set_log_level(2);
    pty_ = std::make_unique<common::Pty>();
    device_ = std::make_unique<vmod::Device>(pty_->master(),
                                             [this](const vmod::Frame &) { return next_script(); });
    ASSERT_EQ(module_init(pty_->slave_path().c_str()), 0);
    capture_ = std::make_unique<StderrCapture>();
}

void ModuleTest::TearDown() {
    // A script is taken when its request arrives, which may be a moment
    // after the call that sent it returned.
    for (int waited = 0; scripts_left() != 0 && waited < 1000; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(scripts_left(), 0u) << "scripted answers that no request asked for";
    if (capture_) {
        expect_only_table_lines(capture_->text());
    }
    capture_.reset();
    device_.reset();
    pty_.reset();
    set_log_level(2);
}

// Every line the library logged in a test is a trace line or a row of the
// message table that the tools and Python read: a new message is caught by
// the first test that makes the library log it.
void ModuleTest::expect_only_table_lines(const std::string &log) {
    for (const std::string &line : common::split_library_log(log)) {
        std::vector<std::string> values;
        if (!common::is_trace_line(line) &&
            common::find_library_message(line, &values) == nullptr) {
            ADD_FAILURE() << "the library logged a line protocol/protocol.json does not know: \""
                          << line << "\"";
        }
    }
}

vmod::Script ModuleTest::next_script() {
    std::lock_guard<std::mutex> lock(scripts_mutex_);
    if (scripts_.empty()) {
        return {};
    }
    vmod::Script script = scripts_.front();
    scripts_.pop_front();
    return script;
}

size_t ModuleTest::scripts_left() {
    std::lock_guard<std::mutex> lock(scripts_mutex_);
    return scripts_.size();
}

void ModuleTest::answer(const vmod::Bytes &bytes) { answer_script({{0, bytes}}); }

void ModuleTest::answer_script(const vmod::Script &script) {
    std::lock_guard<std::mutex> lock(scripts_mutex_);
    scripts_.push_back(script);
}

void ModuleTest::stay_silent() { answer_script({}); }

void ModuleTest::send_unasked(const vmod::Bytes &bytes) {
    device_->send(bytes);
    ASSERT_TRUE(pty_->wait_queued_for_host(static_cast<int>(bytes.size()), 200));
}

vmod::Bytes ModuleTest::request(size_t index) {
    if (!device_->wait_requests(index + 1, 2000)) {
        ADD_FAILURE() << "no request " << index << " on the line";
        return {};
    }
    const std::optional<vmod::Frame> frame = device_->request(index);
    if (!frame) {
        ADD_FAILURE() << "request " << index << " is no longer kept";
        return {};
    }
    return frame->raw;
}

vmod::Bytes bytes_of(const std::string &text, size_t size) {
    vmod::Bytes out(size, 0);
    for (size_t i = 0; i < size && i < text.size(); ++i) {
        out[i] = static_cast<uint8_t>(text[i]);
    }
    return out;
}
