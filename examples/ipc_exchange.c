/*
 * Two processes exchange a large byte stream in both directions at once, each through an IPC
 * buffer riding on an IPC protocol over one end of a socket pair, through a transport in the
 * middle that drops, repeats and reorders whole frames and flips bits in some of them.
 *
 *   peer A  <-- socket pair -->  transport (this process)  <-- socket pair -->  peer B
 *
 * Each peer sends `bytes` bytes of a seeded pseudo-random stream and checks every byte it
 * receives against the stream the other peer sends: every byte must arrive exactly once and in
 * order. It also checks every packet its protocol raises against what the other peer can have
 * sent, so a damaged frame that got through as a packet fails the run. A peer that has received
 * everything and has had all of its own bytes acknowledged tells the transport so on a pipe, and
 * goes on acknowledging until the transport closes its link once both are done.
 *
 * Usage: ipc_exchange [bytes [seed]]; the exit status is 0 when both peers received everything
 * intact.
 */
/* A POSIX program (fork, kill, poll, sockets), also when built as strict C99. */
#define _POSIX_C_SOURCE 200809L

#include <RivArudazo.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum {
    kTransferBufferSize = 16384,
    kMaxPacketLength = 2048,
    kChunkLength = 4096,
    kHeaderLength = kKovIpcBufferPacketHeaderLength,
    kCrcLength = 2
};
static const ZelTimeInterval kTickSeconds = 0.001;
static const time_t kDeadlineSeconds = 300;

/* The byte at position i of the stream peer `side` sends: any position, in any order. */
static uint8_t streamByte(uint64_t seed, int side, int64_t i) {
    uint64_t z = seed * 0x9E3779B97F4A7C15ull + (uint64_t)side * 0xD1B54A32D192ED03ull +
                 (uint64_t)(i >> 3) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return (uint8_t)(z >> ((i & 7) * 8));
}

/* A signed 16-bit distance from sequence number b to a. */
static int32_t sequenceDistance(uint16_t a, uint16_t b) {
    const int32_t difference = (uint16_t)(a - b);
    return difference >= 0x8000 ? difference - 0x10000 : difference;
}

static uint16_t readLE16(const uint8_t *bytes) { return (uint16_t)(bytes[0] | bytes[1] << 8); }

/* ---- A peer ----------------------------------------------------------------------------- */

typedef struct {
    int side;
    uint64_t seed;
    int64_t total;
    int doneFd;
    KovIpcProtocolRef protocol;
    KovIpcBufferRef buffer;
    ZelReadStreamRef linkReader;
    int64_t written;  /* own bytes handed to the buffer */
    int64_t acked;    /* own bytes the other peer acknowledged */
    int64_t received; /* the other peer's bytes read from the buffer */
    long packets;
    int failed;
    int doneSent;
    int sentSinceTick;
} Peer;

static void failPeer(Peer *peer, const char *what, int64_t where) {
    fprintf(stderr, "peer %c: %s at byte %lld\n", 'A' + peer->side, what, (long long)where);
    peer->failed = 1;
    ZelRunLoopStop(ZelRunLoopGetCurrent());
}

static void fillTransmitQueue(Peer *peer) {
    uint8_t chunk[kChunkLength];
    ZelWriteStreamRef writer = KovIpcBufferGetWriteStream(peer->buffer);
    while (peer->written < peer->total) {
        int64_t length = peer->total - peer->written;
        if (length > kChunkLength) length = kChunkLength;
        for (int64_t i = 0; i < length; i++)
            chunk[i] = streamByte(peer->seed, peer->side, peer->written + i);
        const ZelIndex taken = ZelWriteStreamWrite(writer, chunk, (ZelIndex)length);
        if (taken <= 0) return;
        peer->written += taken;
    }
}

static void sendPacket(Peer *peer) {
    uint8_t packet[kMaxPacketLength];
    const int32_t length = KovIpcBufferPrepareTxPacket(peer->buffer, packet, kMaxPacketLength);
    KovIpcProtocolSendPacketWithBytes(peer->protocol, packet, length);
    peer->sentSinceTick = 1;
}

/* A packet must hold only what the other peer can have sent: its header right, its payload a
 * piece of the other peer's stream, its acknowledgement within what this peer wrote. */
static int packetIsGenuine(const Peer *peer, const uint8_t *packet, int32_t length) {
    if (length < kHeaderLength || readLE16(packet + 4) != 0) return 0;
    const int64_t start =
        peer->received + sequenceDistance(readLE16(packet), KovIpcBufferGetRxAckNr(peer->buffer));
    const int32_t payloadLength = length - kHeaderLength;
    if (start < 0 || start + payloadLength > peer->total) return 0;
    for (int32_t i = 0; i < payloadLength; i++)
        if (packet[kHeaderLength + i] != streamByte(peer->seed, 1 - peer->side, start + i))
            return 0;
    const int64_t acknowledged =
        peer->acked + sequenceDistance(readLE16(packet + 2), KovIpcBufferGetTxSeqNr(peer->buffer));
    return acknowledged <= peer->written;
}

static void readReceivedBytes(Peer *peer) {
    uint8_t chunk[kChunkLength];
    ZelReadStreamRef reader = KovIpcBufferGetReadStream(peer->buffer);
    ZelIndex count;
    while ((count = ZelReadStreamRead(reader, chunk, kChunkLength)) > 0) {
        for (ZelIndex i = 0; i < count; i++) {
            if (peer->received + i >= peer->total ||
                chunk[i] != streamByte(peer->seed, 1 - peer->side, peer->received + i)) {
                failPeer(peer, "wrong byte received", peer->received + i);
                return;
            }
        }
        peer->received += count;
    }
}

/* Returns whether the packet moved anything: new bytes, or an acknowledgement. */
static int takePacket(Peer *peer, ZelDataRef data) {
    const uint8_t *packet = ZelDataGetBytePtr(data);
    const int32_t length = (int32_t)ZelDataGetLength(data) - kCrcLength;
    if (!packetIsGenuine(peer, packet, length)) {
        failPeer(peer, "a damaged packet was raised", peer->received);
        return 0;
    }
    peer->packets++;
    const uint16_t txSeq = KovIpcBufferGetTxSeqNr(peer->buffer);
    const int32_t delivered = KovIpcBufferProcessRxPacket(peer->buffer, packet, length);
    const uint16_t acknowledged = (uint16_t)(KovIpcBufferGetTxSeqNr(peer->buffer) - txSeq);
    peer->acked += acknowledged;
    readReceivedBytes(peer);
    return delivered > 0 || acknowledged > 0;
}

/* Done once everything arrived and everything sent was acknowledged; the peer then only goes on
 * acknowledging, for the other peer may still wait for its last acknowledgement. */
static void reportWhenDone(Peer *peer) {
    if (peer->doneSent || peer->received < peer->total || peer->acked < peer->total) return;
    peer->doneSent = 1;
    if (write(peer->doneFd, "d", 1) != 1) failPeer(peer, "cannot report done", peer->received);
}

static void protocolEvent(KovIpcProtocolRef protocol, ZelOptionFlags event, void *info) {
    Peer *peer = info;
    if (event == kKovIpcProtocolEventPacketReceived) {
        int moved = 0;
        ZelDataRef packet;
        while (!peer->failed && (packet = KovIpcProtocolCopyReceivedPacket(protocol))) {
            moved |= takePacket(peer, packet);
            ZelRelease(packet);
        }
        if (peer->failed || !moved) return;
        fillTransmitQueue(peer);
        sendPacket(peer);
        reportWhenDone(peer);
        return;
    }
    /* The transport closes the link once both peers are done: the end of the link, or a failed
     * write into it then, is the normal end. Event 16 also means a write that took nothing
     * (the link is full for now), which the protocol offers again later. */
    if (ZelReadStreamGetStatus(peer->linkReader) == kZelStreamStatusAtEnd ||
        (event == kKovIpcProtocolEventErrorOccurred && peer->doneSent))
        ZelRunLoopStop(ZelRunLoopGetCurrent());
    else if (event == kKovIpcProtocolEventErrorOccurred)
        failPeer(peer, "link error", peer->received);
}

/* A peer answers every packet that moved something. When packets are lost that exchange stops,
 * and a tick without any packet sent starts it again: the next packet repeats what was lost. */
static void tick(ZelRunLoopTimerRef timer, void *info) {
    (void)timer;
    Peer *peer = info;
    if (!peer->sentSinceTick) {
        fillTransmitQueue(peer);
        sendPacket(peer);
    }
    peer->sentSinceTick = 0;
    reportWhenDone(peer);
}

static int runPeer(int side, int socket, int doneFd, int64_t total, uint64_t seed) {
    KovInitialize();
    Peer peer = {side, seed, total, doneFd, NULL, NULL, NULL, 0, 0, 0, 0, 0, 0, 0};
    ZelReadStreamRef reader = NULL;
    ZelWriteStreamRef writer = NULL;
    ZelStreamCreatePairWithSocket(NULL, socket, &reader, &writer);
    if (!reader) return 2;
    peer.linkReader = reader;
    peer.protocol = KovIpcProtocolCreateWithStreams(NULL, reader, writer);
    peer.buffer = KovIpcBufferCreate(NULL, kTransferBufferSize);
    ZelRunLoopTimerRef timer = ZelRunLoopTimerCreate(
        NULL, ZelAbsoluteTimeGetCurrent() + kTickSeconds, kTickSeconds, tick, &peer);
    if (!peer.protocol || !peer.buffer || !timer) return 2;

    const ZelStreamClientContext context = {0, &peer, NULL, NULL, NULL};
    KovIpcProtocolSetClient(peer.protocol,
                            kKovIpcProtocolEventPacketReceived | kKovIpcProtocolEventErrorOccurred |
                                kKovIpcProtocolEventEndEncountered,
                            protocolEvent, &context);
    ZelRunLoopRef loop = ZelRunLoopGetCurrent();
    ZelReadStreamOpen(reader);
    ZelWriteStreamOpen(writer);
    ZelReadStreamScheduleWithRunLoop(reader, loop, kZelRunLoopDefaultMode);
    ZelWriteStreamScheduleWithRunLoop(writer, loop, kZelRunLoopDefaultMode);
    ZelReadStreamOpen(KovIpcBufferGetReadStream(peer.buffer));
    ZelWriteStreamOpen(KovIpcBufferGetWriteStream(peer.buffer));
    ZelRunLoopAddTimer(loop, timer, kZelRunLoopDefaultMode);

    ZelRunLoopRun();

    if (!peer.failed && (peer.received != total || KovIpcBufferGetRxMissed(peer.buffer) != 0))
        failPeer(&peer, "link closed early", peer.received);
    printf("peer %c: received %lld bytes in %ld packets, %u skipped\n", 'A' + side,
           (long long)peer.received, peer.packets, KovIpcBufferGetRxMissed(peer.buffer));
    ZelRunLoopTimerInvalidate(timer);
    ZelRelease(timer);
    KovIpcProtocolClose(peer.protocol);
    ZelRelease(peer.protocol);
    ZelRelease(peer.buffer);
    ZelRelease(reader);
    ZelRelease(writer);
    return peer.failed ? 1 : 0;
}

/* ---- The transport in the middle ------------------------------------------------------- */

typedef struct {
    uint8_t *bytes;
    size_t length, capacity;
} Bytes;

static int appendBytes(Bytes *b, const uint8_t *bytes, size_t length) {
    if (b->length + length > b->capacity) {
        size_t capacity = b->capacity ? b->capacity : 4096;
        while (capacity < b->length + length)
            capacity *= 2;
        uint8_t *grown = realloc(b->bytes, capacity);
        if (!grown) return 0;
        b->bytes = grown;
        b->capacity = capacity;
    }
    memcpy(b->bytes + b->length, bytes, length);
    b->length += length;
    return 1;
}

enum {
    kMaxHeld = 4,
    kMaxFrameContent = 65536 + 2,
    kMaxPendingOutput = 8 << 20,
};

typedef struct {
    Bytes content;
    int countdown; /* frames to let pass before this one */
} HeldFrame;

/* One direction: frames read from `in` are cut at flags and go to `out`, some of them damaged. */
typedef struct {
    int in, out;
    Bytes frame;  /* content since the last flag */
    Bytes output; /* framed bytes waiting for `out` */
    HeldFrame held[kMaxHeld];
    long frames, dropped, repeated, reordered, flipped;
} Direction;

static uint64_t gRandom;

static uint32_t nextRandom(void) {
    gRandom ^= gRandom << 13;
    gRandom ^= gRandom >> 7;
    gRandom ^= gRandom << 17;
    return (uint32_t)(gRandom >> 16);
}

static void emitFrame(Direction *d, const uint8_t *content, size_t length) {
    static const uint8_t flag = 0x7E;
    if (d->output.length + length + 2 > kMaxPendingOutput) {
        d->dropped++;
        return;
    }
    if (!appendBytes(&d->output, &flag, 1) || !appendBytes(&d->output, content, length) ||
        !appendBytes(&d->output, &flag, 1)) {
        fprintf(stderr, "transport: out of memory\n");
        exit(2);
    }
}

/* Frames held back go out once enough later frames have passed them. */
static void passHeldFrames(Direction *d, int all) {
    for (int i = 0; i < kMaxHeld; i++) {
        HeldFrame *h = &d->held[i];
        if (!h->content.length || (!all && --h->countdown > 0)) continue;
        emitFrame(d, h->content.bytes, h->content.length);
        h->content.length = 0;
    }
}

static HeldFrame *freeHeldSlot(Direction *d) {
    for (int i = 0; i < kMaxHeld; i++)
        if (!d->held[i].content.length) return &d->held[i];
    return NULL;
}

/* 10 % dropped, 5 % with one bit flipped, 10 % held back behind 1 to 4 later frames, 5 % sent
 * twice. Flags are never damaged, so that a damaged frame stays one frame. */
static void forwardFrame(Direction *d, uint8_t *content, size_t length) {
    d->frames++;
    const uint32_t fate = nextRandom() % 100;
    if (fate < 10) {
        d->dropped++;
        return;
    }
    if (fate < 15) {
        content[nextRandom() % length] ^= (uint8_t)(1u << (nextRandom() % 8));
        d->flipped++;
    }
    HeldFrame *slot = fate >= 15 && fate < 25 ? freeHeldSlot(d) : NULL;
    if (slot) {
        slot->content.length = 0;
        if (!appendBytes(&slot->content, content, length)) exit(2);
        slot->countdown = 1 + (int)(nextRandom() % 4);
        d->reordered++;
        return;
    }
    emitFrame(d, content, length);
    if (fate >= 95) {
        emitFrame(d, content, length);
        d->repeated++;
    }
    passHeldFrames(d, 0);
}

static void cutFrames(Direction *d, const uint8_t *bytes, size_t length) {
    for (size_t i = 0; i < length; i++) {
        if (bytes[i] == 0x7E) {
            if (d->frame.length) forwardFrame(d, d->frame.bytes, d->frame.length);
            d->frame.length = 0;
        } else if (d->frame.length < kMaxFrameContent) {
            if (!appendBytes(&d->frame, &bytes[i], 1)) exit(2);
        }
    }
}

/* Returns 0 when the link was closed or failed. */
static int moveIn(Direction *d) {
    uint8_t chunk[65536];
    const ssize_t count = read(d->in, chunk, sizeof chunk);
    if (count <= 0) return count < 0 && (errno == EINTR || errno == EAGAIN);
    cutFrames(d, chunk, (size_t)count);
    return 1;
}

static int moveOut(Direction *d) {
    const ssize_t count = write(d->out, d->output.bytes, d->output.length);
    if (count < 0) return errno == EINTR || errno == EAGAIN;
    memmove(d->output.bytes, d->output.bytes + count, d->output.length - (size_t)count);
    d->output.length -= (size_t)count;
    return 1;
}

static void printDirection(const char *name, const Direction *d) {
    printf("%s: %ld frames, %ld dropped, %ld repeated, %ld reordered, %ld with a bit flipped\n",
           name, d->frames, d->dropped, d->repeated, d->reordered, d->flipped);
}

static void freeDirection(Direction *d) {
    free(d->frame.bytes);
    free(d->output.bytes);
    for (int i = 0; i < kMaxHeld; i++)
        free(d->held[i].content.bytes);
}

/* Runs until both peers are done (1), or a link closes early or time runs out (0). */
static int runTransport(Direction directions[2], const int doneFds[2]) {
    const time_t deadline = time(NULL) + kDeadlineSeconds;
    int done = 0;
    while (done < 2) {
        if (time(NULL) > deadline) {
            fprintf(stderr, "transport: out of time\n");
            return 0;
        }
        struct pollfd fds[4];
        for (int i = 0; i < 2; i++) {
            fds[i].fd = directions[i].in;
            fds[i].events = POLLIN;
            if (directions[1 - i].output.length) fds[i].events |= POLLOUT;
            fds[2 + i].fd = doneFds[i];
            fds[2 + i].events = POLLIN;
        }
        const int ready = poll(fds, 4, 10);
        if (ready < 0 && errno != EINTR) return 0;
        if (ready == 0) {
            passHeldFrames(&directions[0], 1);
            passHeldFrames(&directions[1], 1);
        }
        for (int i = 0; i < 2 && ready > 0; i++) {
            if ((fds[i].revents & POLLOUT) && !moveOut(&directions[1 - i])) return 0;
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) && !moveIn(&directions[i])) {
                fprintf(stderr, "transport: peer %c closed its link early\n", 'A' + i);
                return 0;
            }
            char note;
            if ((fds[2 + i].revents & (POLLIN | POLLHUP)) && read(doneFds[i], &note, 1) == 1)
                done++;
        }
    }
    return 1;
}

/* Peer `side` keeps its ends, links[side][0] and done[side][1], and closes all others. */
static pid_t spawnPeer(int side, int links[2][2], int done[2][2], int64_t total, uint64_t seed) {
    fflush(stdout);
    const pid_t pid = fork();
    if (pid != 0) return pid;
    for (int i = 0; i < 2; i++) {
        close(links[i][1]);
        close(done[i][0]);
    }
    close(links[1 - side][0]);
    close(done[1 - side][1]);
    exit(runPeer(side, links[side][0], done[side][1], total, seed));
}

int main(int argc, char **argv) {
    const int64_t total = argc > 1 ? strtoll(argv[1], NULL, 0) : 4 << 20;
    const uint64_t seed = argc > 2 ? strtoull(argv[2], NULL, 0) : 1;
    if (total < 0) {
        fprintf(stderr, "usage: %s [bytes [seed]]\n", argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    int links[2][2], done[2][2];
    for (int i = 0; i < 2; i++)
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, links[i]) != 0 || pipe(done[i]) != 0) {
            perror("socketpair");
            return 2;
        }
    /* links[i][0] and done[i][1] go to peer i; the transport keeps links[i][1] and done[i][0]. */
    const pid_t peers[2] = {spawnPeer(0, links, done, total, seed),
                            spawnPeer(1, links, done, total, seed)};
    for (int i = 0; i < 2; i++) {
        close(links[i][0]);
        close(done[i][1]);
        fcntl(links[i][1], F_SETFL, fcntl(links[i][1], F_GETFL) | O_NONBLOCK);
    }
    if (peers[0] < 0 || peers[1] < 0) {
        perror("fork");
        return 2;
    }

    gRandom = seed * 0x9E3779B97F4A7C15ull | 1;
    Direction directions[2];
    memset(directions, 0, sizeof directions);
    for (int i = 0; i < 2; i++) {
        directions[i].in = links[i][1];
        directions[i].out = links[1 - i][1];
    }
    const int finished = runTransport(directions, (const int[]){done[0][0], done[1][0]});
    close(links[0][1]);
    close(links[1][1]);
    int result = finished ? 0 : 1;
    for (int i = 0; i < 2; i++) {
        if (!finished) kill(peers[i], SIGKILL);
        int status = 0;
        if (waitpid(peers[i], &status, 0) != peers[i] || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0)
            result = 1;
    }
    printDirection("A to B", &directions[0]);
    printDirection("B to A", &directions[1]);
    freeDirection(&directions[0]);
    freeDirection(&directions[1]);
    printf("%s\n", result == 0 ? "every byte arrived once, in order, on both sides" : "FAILED");
    return result;
}
