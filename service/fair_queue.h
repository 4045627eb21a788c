// The calls waiting for a module: each client's in the order it made them,
// the clients taking turns, so that a client's first call waits behind at
// most one call of each other client, however many those keep waiting.
#ifndef ENROLINK_SERVICE_FAIR_QUEUE_H
#define ENROLINK_SERVICE_FAIR_QUEUE_H

#include <cstddef>
#include <deque>
#include <map>
#include <string>
#include <utility>

namespace service {

template <typename Call>
class FairQueue {
  public:
    bool empty() const { return turns_.empty(); }

    // How many calls of `client` wait.
    size_t waiting_of(const std::string &client) const {
        const auto found = calls_.find(client);
        return found == calls_.end() ? 0 : found->second.size();
    }

    // A client with no call waiting takes its turn after every other.
    void push(const std::string &client, Call call) {
        std::deque<Call> &own = calls_[client];
        if (own.empty()) {
            turns_.push_back(client);
        }
        own.push_back(std::move(call));
    }

    // The first call of the client whose turn it is; that client's next call
    // waits for every other client's turn. Not on an empty queue.
    Call pop() {
        const std::string client = turns_.front();
        turns_.pop_front();
        std::deque<Call> &own = calls_.at(client);
        Call call = std::move(own.front());
        own.pop_front();
        if (own.empty()) {
            calls_.erase(client);
        } else {
            turns_.push_back(client);
        }
        return call;
    }

    // Takes every call of `client` out, handing each to `each` first.
    template <typename Each>
    void remove_client(const std::string &client, Each each) {
        const auto found = calls_.find(client);
        if (found == calls_.end()) {
            return;
        }
        for (Call &call : found->second) {
            each(call);
        }
        calls_.erase(found);
        std::erase(turns_, client);
    }

    // Takes every call out, in the order they would have run, handing each
    // to `each`.
    template <typename Each>
    void drain(Each each) {
        while (!empty()) {
            Call call = pop();
            each(call);
        }
    }

  private:
    std::map<std::string, std::deque<Call>> calls_;
    std::deque<std::string> turns_;
};

}  // namespace service

#endif
