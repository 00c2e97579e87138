// The measured scenarios: each sets up one conversation on the no-op host and
// then repeats one step. Google Benchmark and the instruction-count driver run
// the same table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zq_host.h"

// What a traced request writes, worked out once, so that a baseline only
// formats.
struct ExpectedTrace {
    const char* requestName;
    const char* replyFirst;
    const char* replySecond;
    uint32_t requestHeader;
    uint32_t replyHeader;
    char requestPrefix[32];
    char replyPrefix[32];
};

struct Bench {
    ConversationContext ctx;
    char receive[512];
    char send[512];
    int32_t dataTrace;
    ExpectedTrace expected;
    uint32_t* tca;  // the record's, for the direct calls
};

enum class Comparison { None, Difference, Ratio };

struct Scenario {
    const char* name;       // for --count
    const char* benchmark;  // as Google Benchmark reports it
    // Null when the conversation is ready, else what went wrong.
    const char* (*setUp)(Bench& bench, int32_t arg);
    void (*step)(Bench& bench);
    int32_t arg;
    // The scenario this one is measured against, run before it; -1: none.
    int reference;
    Comparison comparison;
    // A second reference for a Difference, also run before it; -1: none.
    int secondReference = -1;
};

extern const Scenario Scenarios[];
extern const size_t ScenarioCount;

// Ends the conversation and releases its record, as the host would.
void TearDown(Bench& bench);
