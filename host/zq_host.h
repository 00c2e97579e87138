/* The host's side of the connector boundary: the two records the host shares
 * with a connector module, and every host operation a module may call.
 * A module defines none of these operations; they are bound from the process
 * that loads it. Results are signed 32-bit codes, 0 for success, unless noted. */
#ifndef ZQ_HOST_H
#define ZQ_HOST_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define ZQ_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define ZQ_PRINTF(fmt, args)
#endif

/* ---- Result codes ------------------------------------------------------- */

/* One numbering for the host's and a module's results; 0 is success, and
 * ZqSimpleErrorDescription describes every code. */
enum {
    ZqOk = 0,
    ZqBadConnectorData = 1, /* module: missing or invalid connector data */
    ZqReplyThenClose = 5,   /* the conversation ends after this reply */
    ZqNoContext = 6,
    ZqNoMemory = 7,
    ZqNotConnected = 9, /* module: not registered with the region server */
    ZqClosing = 10,     /* refused or closing */
    ZqBadArgument = 11,
    ZqNoRequestLine = 12,
    ZqNoRegionConversation = 13,
    ZqBadRegionRequest = 14,
    ZqOutputFailed = 15,
    ZqTruncated = 16,
    /* An exchange with a region program failed. */
    ZqRegionUnavailable = 17,
    ZqRegionTimedOut = 18,
    ZqBadRegionReply = 19,
    ZqRegionReplyTooLarge = 20,
    ZqRegionClosed = 21
};

/* ---- Records ------------------------------------------------------------ */

/* Conversation states, the values of ConversationContext.state. */
enum { ZqStateRequestReady = 2, ZqStateNewConversation = 3, ZqStateClosing = 4 };

/* One client conversation. The host allocates, fills and frees it; bytes not
 * named here are the host's. Offsets hold for 4-byte pointers (the host's own
 * layout) and for 8-byte pointers, where only the pointers widen. */
typedef struct ConversationContext {
    int32_t conversationId; /* 0 */
    unsigned char reservedA[24];
    int32_t state; /* 28: 2 request ready, 3 new, 4 closing */
    unsigned char reservedB[24];
    char label1[48];         /* 56: NUL-terminated when shorter */
    char label2[96];         /* 104: NUL-terminated when shorter */
    uint32_t receivedLength; /* 200 */
    uint32_t contentLength;  /* 204 */
    unsigned char reservedC[4];
    uint32_t sendLength; /* 212 */
    unsigned char reservedD[8];
    char* receiveBuffer; /* 224 */
    char* sendBuffer;    /* 228, or 232 with 8-byte pointers */
    unsigned char reservedE[28];
    int32_t setupWord1; /* 260, or 268 */
    int32_t setupWord2; /* 264, or 272 */
    unsigned char reservedF[20];
    void* connectorData; /* 288, or 296: the module's own record */
} ConversationContext;

/* One asynchronous request from the region server. Owned by the host. */
typedef struct AsyncRequest {
    /* The host pads its leading words to pointer alignment. */
    unsigned char reservedA[sizeof(void*) == 8 ? 16 : 12];
    ConversationContext* conversation; /* 12, or 16; may be null */
    unsigned char reservedB[8];
    uint32_t dataLength; /* 24, or 32 */
    int32_t action;      /* 28, or 36: 1 send, 2 shutdown, 4 close */
    int32_t mode;        /* 32, or 40 */
} AsyncRequest;

/* The offsets are the host's: a build fails if a field moves. */
#ifdef __cplusplus
#define ZQ_OFFSET_AT(type, field, narrow, wide)                                      \
    static_assert(offsetof(type, field) == (sizeof(void*) == 8 ? (wide) : (narrow)), \
                  #type "." #field " is not at the host's offset")
#else
#define ZQ_OFFSET_AT(type, field, narrow, wide)                                       \
    _Static_assert(offsetof(type, field) == (sizeof(void*) == 8 ? (wide) : (narrow)), \
                   #type "." #field " is not at the host's offset")
#endif
ZQ_OFFSET_AT(ConversationContext, conversationId, 0, 0);
ZQ_OFFSET_AT(ConversationContext, state, 28, 28);
ZQ_OFFSET_AT(ConversationContext, label1, 56, 56);
ZQ_OFFSET_AT(ConversationContext, label2, 104, 104);
ZQ_OFFSET_AT(ConversationContext, receivedLength, 200, 200);
ZQ_OFFSET_AT(ConversationContext, contentLength, 204, 204);
ZQ_OFFSET_AT(ConversationContext, sendLength, 212, 212);
ZQ_OFFSET_AT(ConversationContext, receiveBuffer, 224, 224);
ZQ_OFFSET_AT(ConversationContext, sendBuffer, 228, 232);
ZQ_OFFSET_AT(ConversationContext, setupWord1, 260, 268);
ZQ_OFFSET_AT(ConversationContext, setupWord2, 264, 272);
ZQ_OFFSET_AT(ConversationContext, connectorData, 288, 296);
ZQ_OFFSET_AT(AsyncRequest, conversation, 12, 16);
ZQ_OFFSET_AT(AsyncRequest, dataLength, 24, 32);
ZQ_OFFSET_AT(AsyncRequest, action, 28, 36);
ZQ_OFFSET_AT(AsyncRequest, mode, 32, 40);
#undef ZQ_OFFSET_AT

/* Asynchronous request codes, the values of AsyncRequest.action. */
enum { ZqAsyncSend = 1, ZqAsyncShutdown = 2, ZqAsyncClose = 4 };

/* The callback a module hands to ZqBxrConnect; 0 done, -1 refused. */
typedef int32_t (*AsyncActionCallback)(AsyncRequest* request);

/* The module's single export, and the type the host looks it up as. */
int32_t ConnectorMain(uint32_t event, ConversationContext* ctx);
typedef int32_t (*ConnectorMainFunction)(uint32_t event, ConversationContext* ctx);

/* ---- Memory and time ---------------------------------------------------- */

/* A block of size bytes, or null when there is no memory. */
void* ZqMalloc(size_t size);
/* Releases a block from ZqMalloc or a copy from ZqGetContextStoreItemCopy;
 * null is accepted and does nothing. */
int32_t ZqFree(void* block);
/* Writes t as a NUL-terminated text of at most size bytes; style 2 is the
 * trace-line time stamp. */
int32_t ZqFormatTimestamp(time_t t, char* buffer, uint32_t size, int32_t style);

/* ---- Log and trace output ----------------------------------------------- */

/* One line to the host log; the text holds no line end. */
int32_t ZqFormatAndLogMsg(const char* format, ...) ZQ_PRINTF(1, 2);
/* A NUL-terminated description of code: written into buffer (size bytes) or
 * a text of the host's own. Never null. */
const char* ZqSimpleErrorDescription(int32_t code, char* buffer, uint32_t size);
/* One trace line to the trace file named file, or to the host's default trace
 * output when file is null. reserved is always 0. */
int32_t ZqFormatAndWriteV(const char* file, int32_t reserved, const char* format, va_list args)
    ZQ_PRINTF(3, 0);
/* A hex dump of length bytes to the same place; heading is a format with one
 * "%04x" conversion that each dump line fills with its offset. */
int32_t ZqHexDump(const char* file, const char* heading, const void* data, uint32_t length);

/* ---- Queries on the received message ------------------------------------ */
/* Texts handed out stay the host's; read them only during the event. */

/* 0 with *name set to the message's protocol name; the three words are the
 * host's. Non-zero: no protocol could be had. */
int32_t ZqHttpGetProtocol(ConversationContext* ctx, const char** name, uint32_t* word1,
                          uint32_t* word2, uint32_t* word3);
/* Sets *uri to the object URI, or leaves it as the caller set it. */
int32_t ZqHttpGetObjectURI(ConversationContext* ctx, const char** uri);
/* Sets *offset to the header length of the received message, or leaves it. */
int32_t ZqHttpGetContentOffset(ConversationContext* ctx, uint32_t* offset);

/* ---- Strings and formatting --------------------------------------------- */

/* 0 when a and b are equal ignoring case. */
int32_t ZqStrCmpCI(const char* a, const char* b);
/* The same over the first count characters. */
int32_t ZqStrCmpCIN(const char* a, const char* b, uint32_t count);
/* printf-style into buffer, at most size bytes with the NUL, always terminated. */
int32_t ZqSnprintf(char* buffer, uint32_t size, const char* format, ...) ZQ_PRINTF(3, 4);

/* ---- Conversations, buffers and signals --------------------------------- */

/* 0 admits the conversation; any other value refuses it (10: closing). */
int32_t ZqAuthorizeNewConversation(ConversationContext* ctx);
/* Receive timeout in the host's unit (seconds on the development host). */
int32_t ZqSetReceiveTimeout(ConversationContext* ctx, int32_t timeout);
/* After 0, sendBuffer holds at least size bytes (it may have moved). */
int32_t ZqEnlargeSendBuf(ConversationContext* ctx, uint32_t size);
/* Passes a signal on the conversation to the host; 1 asks it to close. */
int32_t ZqSignalContext(ConversationContext* ctx, int32_t signal);
/* Tidies the calling thread's run-time state after region work. */
int32_t ZqThreadTidy(void);

/* ---- Context store ------------------------------------------------------ */

/* The item section/key for the conversation, as a NUL-terminated copy that
 * the caller releases with ZqFree; null when there is no such item. */
char* ZqGetContextStoreItemCopy(ConversationContext* ctx, const char* section, const char* key);

/* ---- Region server ------------------------------------------------------ */

/* Registers a module; the region server's requests then come through
 * callback. */
int32_t ZqBxrConnect(const void* identity, const char* logPrefix, int32_t kind,
                     AsyncActionCallback callback, int32_t reserved1, int32_t reserved2,
                     int32_t reserved3);
/* Hands a whole received message to a region; may set *tca. After 0 or 5
 * (the conversation ends after this reply) the reply is in sendBuffer,
 * sendLength bytes, with room for one byte more. 10: the conversation is
 * closing and the wait was ended; nothing is to be sent.
 * While one conversation's call waits for its region, the host may run
 * events of other conversations on the same thread, so a module keeps no
 * thread-local state across this call. */
int32_t ZqBxrSubmitRequest(uint32_t* tca, const void* identity, const char* logPrefix, int32_t kind,
                           ConversationContext* ctx, int32_t reserved1, const char* data,
                           uint32_t length, int32_t traceFlag, int32_t reserved2, int32_t reserved3,
                           int32_t reserved4);
/* Ends the region conversation tca. */
int32_t ZqBxrEndConversation(uint32_t tca, const void* identity, const char* logPrefix,
                             int32_t kind, ConversationContext* ctx, int32_t traceFlag,
                             int32_t reserved);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ZQ_HOST_H */
