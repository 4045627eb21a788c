#include "fixture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

StderrCapture::StderrCapture() {
    char name[] = "/tmp/enrolink-stderr-XXXXXX";
    file_ = mkstemp(name);
    if (file_ < 0) {
        throw std::runtime_error("mkstemp");
    }
    unlink(name);
    std::fflush(stderr);
    saved_ = dup(2);
    dup2(file_, 2);
}

StderrCapture::~StderrCapture() {
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    close(file_);
}

std::string StderrCapture::text() {
    std::fflush(stderr);
    std::string out;
    char chunk[4096];
    off_t offset = 0;
    for (;;) {
        const ssize_t n = pread(file_, chunk, sizeof chunk, offset);
        if (n <= 0) {
            break;
        }
        out.append(chunk, static_cast<size_t>(n));
        offset += n;
    }
    return out;
}

void StderrCapture::clear() {
    std::fflush(stderr);
    if (ftruncate(file_, 0) != 0 || lseek(file_, 0, SEEK_SET) != 0) {
        throw std::runtime_error("clear capture");
    }
}

void ModuleTest::SetUp() {
    set_log_level(2);
    pty_ = std::make_unique<vmod::Pty>();
    device_ = std::make_unique<vmod::Device>(pty_->master(),
                                             [this](const vmod::Frame &) { return next_script(); });
    ASSERT_EQ(module_init(pty_->slave_path().c_str()), 0);
    capture_ = std::make_unique<StderrCapture>();
}

void ModuleTest::TearDown() {
    capture_.reset();
    device_.reset();
    pty_.reset();
    set_log_level(2);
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
    return device_->requests().at(index).raw;
}

vmod::Bytes bytes_of(const std::string &text, size_t size) {
    vmod::Bytes out(size, 0);
    for (size_t i = 0; i < size && i < text.size(); ++i) {
        out[i] = static_cast<uint8_t>(text[i]);
    }
    return out;
}
