// The connector's record for one conversation, and the trace file name it owns.
#include <thread>

#include "connector/connector.h"

constinit const CtrData CtrDataTemplate = {
    .magic = CtrDataMagic,
    .regionConversationOpen = 0,
    .threadTidyNeeded = 0,
    .tca = 0,
    .shutdownRequested = 0,
    .settingsStamp = 0,
    .trace = 0,
    .dataTrace = DataTraceOff,
    .allMax = 0,
    .traceFile = nullptr,
    .traceFileReaders = 0,
};

int32_t CreateCtrData(ConversationContext* ctx) {
    if (ctx == nullptr) {
        ZqFormatAndLogMsg("PLVK connector: No context passed to CreateCtrData");
        return ZqNoContext;
    }
    auto* data = static_cast<CtrData*>(ZqMalloc(sizeof(CtrData)));
    if (data == nullptr) {
        ZqFormatAndLogMsg(
            "Palvik connector: Unable to allocate connector private data for conversation %d",
            ctx->conversationId);
        return ZqNoMemory;
    }
    *data = CtrDataTemplate;
    // AsyncAction may look for the record on another thread: publish it filled.
    std::atomic_ref<void*>(ctx->connectorData).store(data, std::memory_order_release);
    return ZqOk;
}

const char* TraceFileName(CtrData* data) {
    return std::atomic_ref<char*>(data->traceFile).load(std::memory_order_seq_cst);
}

// The swap and the readers' count are sequentially consistent: a reader either
// counted itself before the swap, and is waited for, or loads the new name.
char* SwapTraceFile(CtrData* data, char* replacement) {
    char* old =
        std::atomic_ref<char*>(data->traceFile).exchange(replacement, std::memory_order_seq_cst);
    if (old == nullptr) {
        return nullptr;
    }
    std::atomic_ref<uint32_t> readers(data->traceFileReaders);
    while (readers.load(std::memory_order_seq_cst) != 0) {
        std::this_thread::yield();
    }
    return old;
}

TraceFileReadGuard::TraceFileReadGuard(CtrData* record) : data(record) {
    std::atomic_ref<uint32_t>(data->traceFileReaders).fetch_add(1, std::memory_order_seq_cst);
}

TraceFileReadGuard::~TraceFileReadGuard() {
    std::atomic_ref<uint32_t>(data->traceFileReaders).fetch_sub(1, std::memory_order_seq_cst);
}
