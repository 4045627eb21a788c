/*
 * Runs the library on the slave side of a pseudo-terminal while a simulated device answers on its
 * master side. SetUp() points the device's callback at next(), which takes queued scripts in order
 * and otherwise asks the model; the log handler appends to lines_. One mutex guards both the
 * script queue and the lines, as tests, callback and handler may run on different threads.
 * thrown_by() flattens a thrown error into plain values to compare.
 */
#include "cxx_fixture.h"

#include <chrono>
#include <thread>

void CxxModuleTest::SetUp() {
    pty_ = std::make_unique<common::Pty>();
    device_ = std::make_unique<vmod::Device>(
        pty_->master(), [this](const vmod::Frame &request) { return next(request); });
    enrolink::set_log_level(2);
    enrolink::set_log_handler([this](int level, std::string_view line) {
        const std::lock_guard<std::mutex> hold(mutex_);
        lines_.emplace_back(level, std::string(line));
    });
}

void CxxModuleTest::TearDown() {
    // Polls up to 1000 times, 1 ms apart, since a last request may still be on its way to the
    // device. The lock is dropped before the sleep so that next() can take its script.
    for (int waited = 0; waited < 1000; ++waited) {
        {
            const std::lock_guard<std::mutex> hold(mutex_);
            if (scripts_.empty()) {
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    {
        const std::lock_guard<std::mutex> hold(mutex_);
        EXPECT_TRUE(scripts_.empty()) << "scripted answers that no request asked for";
    }
    // The handler captures `this`, so it goes before the members it writes to.
    enrolink::set_log_handler(nullptr);
    enrolink::set_log_level(2);
    // The device works on the Pty's master side and has to go first.
    device_.reset();
    pty_.reset();
}

vmod::Script CxxModuleTest::next(const vmod::Frame &request) {
    const std::lock_guard<std::mutex> hold(mutex_);
    if (scripts_.empty()) {
        return {{0, model_.answer(request)}};
    }
    // An empty script is taken like any other, so stay_silent() silences one request only.
    vmod::Script script = std::move(scripts_.front());
    scripts_.pop_front();
    return script;
}

void CxxModuleTest::answer_script(const vmod::Script &script) {
    const std::lock_guard<std::mutex> hold(mutex_);
    scripts_.push_back(script);
}

vmod::Bytes CxxModuleTest::request(size_t index) {
    // `index` counts from 0: request 0 needs one request to have arrived.
    if (!device_->wait_requests(index + 1, 2000)) {
        ADD_FAILURE() << "no request " << index << " on the line";
        return {};
    }
    const std::optional<vmod::Frame> frame = device_->request(index);
    return frame ? frame->raw : vmod::Bytes{};
}

std::vector<LogLine> CxxModuleTest::log_lines() {
    const std::lock_guard<std::mutex> hold(mutex_);
    return lines_;
}

void CxxModuleTest::clear_log() {
    const std::lock_guard<std::mutex> hold(mutex_);
    lines_.clear();
}

Thrown thrown_by(const std::function<void()> &call) {
    Thrown seen;
    auto take = [&](const enrolink::Error &e, enrolink::Kind as) {
        seen.thrown = true;
        seen.as = as;
        seen.kind = e.kind();
        seen.what = e.what();
        seen.log = e.log();
        seen.stage = e.stage();
        seen.sent = e.sent();
    };
    try {
        call();
    } catch (const enrolink::PortError &e) {
        take(e, enrolink::Kind::port);
        seen.error_number = e.error_number();
    } catch (const enrolink::NoAnswer &e) {
        take(e, enrolink::Kind::no_answer);
    } catch (const enrolink::BadFrame &e) {
        take(e, enrolink::Kind::bad_frame);
    } catch (const enrolink::WrongAnswer &e) {
        take(e, enrolink::Kind::wrong_answer);
    } catch (const enrolink::ModuleRefused &e) {
        take(e, enrolink::Kind::module_error);
        seen.code_or_state = e.code();
    } catch (const enrolink::NotReady &e) {
        take(e, enrolink::Kind::not_ready);
        seen.code_or_state = e.state();
    } catch (const enrolink::Cancelled &e) {
        take(e, enrolink::Kind::cancelled);
    } catch (const enrolink::Error &e) {
        // Has to stay last: a base class handler placed earlier would catch the derived errors
        // too. Exceptions of other types pass through to the test.
        take(e, enrolink::Kind::unknown);
    }
    return seen;
}
