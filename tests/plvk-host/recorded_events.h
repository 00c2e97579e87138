// What a transport told the conversation over it, in order, for the
// transport tests.
#pragma once

#include <asio/error_code.hpp>
#include <cstddef>
#include <utility>
#include <vector>

#include "plvk-host/net/transport.h"

// Each kind of event has its own list, so order is kept within a kind but not between kinds.
// Nothing is cleared between steps: entries pile up for the life of the record.
struct RecordedEvents final : plvk::TransportEvents {
    void OnReadable(const asio::error_code& error) override {
        readable.push_back(error);
    }
    void OnRead(const asio::error_code& error, size_t count) override {
        reads.emplace_back(error, count);
    }
    void OnWritten(const asio::error_code& error, size_t count) override {
        written.emplace_back(error, count);
    }
    void OnLingerEnded() override {
        ++lingerEnded;
    }

    std::vector<asio::error_code> readable;
    std::vector<std::pair<asio::error_code, size_t>> reads;
    std::vector<std::pair<asio::error_code, size_t>> written;
    // A count and not a flag, so that a second call shows.
    int lingerEnded = 0;
};
