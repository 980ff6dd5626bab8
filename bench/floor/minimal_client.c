/* The floor a tracking client can reach: set up the tools, then per frame sleep until the next
 * frame, send one BX and read its reply whole, nothing else. No project code.
 *
 *   minimal_client HOST PORT RATE_HZ SECONDS ROM...
 *
 * Prints "frames N cpu_us_per_frame X wakes_per_frame Y" (voluntary context switches). */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* Connects over TCP, loads the tool definitions, starts tracking and then measures a loop of
   sleep, send and receive. sendCommand and readReply work in strict alternation on the one socket
   in fd, and both end the process on an I/O error. Replies share one buffer, so whatever is needed
   from an answer must be copied out before the next read. Resource usage is sampled after the
   setup and again before TSTOP, so neither counts towards the per-frame figures. */
static int fd = -1;
static unsigned char reply[65536];

/* Bitwise CRC-16, low bit first, with the reflected polynomial 0xA001, start value 0 and no final
   XOR. */
static unsigned crc16(const unsigned char* p, size_t n)
{
    unsigned crc = 0;
    for (size_t i = 0; i < n; ++i)
    {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b)
            crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

static void sendCommand(const char* text)
{
    char wire[512];
    const size_t n = strlen(text);
    memcpy(wire, text, n);
    /* Four hex digits and the CR make n + 5 bytes; the terminating zero needs one more but is not
       sent, so text may have at most 506 characters. The PVWR lines, the longest here, stay within
       139. */
    snprintf(wire + n, sizeof wire - n, "%04X\r", crc16((const unsigned char*)text, n));
    if (send(fd, wire, n + 5, MSG_NOSIGNAL) != (ssize_t)(n + 5))
    {
        perror("send");
        exit(1);
    }
}

/* Reads one reply: binary (A5C4 header, length, CRC) or text up to CR. Returns its length. */
static size_t readReply(void)
{
    size_t have = 0;
    for (;;)
    {
        const ssize_t got = recv(fd, reply + have, sizeof reply - have, 0);
        if (got <= 0)
        {
            fprintf(stderr, "recv: %s\n", got == 0 ? "closed" : strerror(errno));
            exit(1);
        }
        have += (size_t)got;
        if (reply[0] == 0xC4 && have >= 6)
        {
            /* The body length is in bytes 2 and 3, low byte first; the 8 covers six header bytes
               and the two of the closing CRC. Bytes 10 01 (hex) give 272, so the reply is complete
               at 280. */
            const size_t total = 8u + (reply[2] | (reply[3] << 8));
            if (have >= total)
                return total;
        }
        else if (reply[0] != 0xC4 && memchr(reply, '\r', have))
        {
            return have;
        }
    }
}

static void expectOkay(const char* text)
{
    sendCommand(text);
    const size_t n = readReply();
    /* The length test keeps bytes left over from an earlier, longer reply from passing as OKAY. */
    if (n < 4 || memcmp(reply, "OKAY", 4) != 0)
    {
        fprintf(stderr, "%s: %.*s\n", text, (int)n, reply);
        exit(1);
    }
}

static void loadRom(const char* path)
{
    /* Zero-filled because all 1024 bytes are sent, however short the file is. */
    unsigned char rom[1024] = {0};
    FILE* f = fopen(path, "rb");
    if (!f)
    {
        perror(path);
        exit(1);
    }
    const size_t size = fread(rom, 1, sizeof rom, f);
    fclose(f);
    if (size == 0)
    {
        fprintf(stderr, "%s: empty\n", path);
        exit(1);
    }
    sendCommand("PHRQ:*********1****");
    readReply();
    /* Copied out now, since the next expectOkay overwrites reply. */
    char handle[3] = {(char)reply[0], (char)reply[1], 0};
    char text[160];
    for (int chunk = 0; chunk < 16; ++chunk)
    {
        /* Chunk 3, for example, is written to address 192 as 00C0, followed by 128 hex digits. */
        int at = snprintf(text, sizeof text, "PVWR:%s%04X", handle, chunk * 64);
        for (int i = 0; i < 64; ++i)
            at += snprintf(text + at, sizeof text - (size_t)at, "%02X", rom[chunk * 64 + i]);
        expectOkay(text);
    }
    snprintf(text, sizeof text, "PINIT:%s", handle);
    expectOkay(text);
    snprintf(text, sizeof text, "PENA:%sD", handle);
    expectOkay(text);
}

int main(int argc, char** argv)
{
    if (argc < 5)
    {
        fprintf(stderr, "usage: minimal_client HOST PORT RATE_HZ SECONDS ROM...\n");
        return 2;
    }
    struct sockaddr_in a = {0};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)atoi(argv[2]));
    inet_pton(AF_INET, argv[1], &a.sin_addr);
    fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, (struct sockaddr*)&a, sizeof a) != 0)
    {
        perror("connect");
        return 1;
    }
    const int one = 1;
    /* Stops the kernel from holding back small commands to merge them. */
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    expectOkay("INIT:");
    for (int i = 5; i < argc; ++i)
        loadRom(argv[i]);
    expectOkay("TSTART:");

    const double rate = atof(argv[3]);
    const long periodNs = (long)(1e9 / rate);
    const long frames = (long)(atof(argv[4]) * rate);
    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    struct rusage before, after;
    getrusage(RUSAGE_SELF, &before);
    for (long f = 0; f < frames; ++f)
    {
        next.tv_nsec += periodNs;
        /* clock_nanosleep rejects a tv_nsec of a full second or more; the loop also handles
           periods longer than a second. */
        while (next.tv_nsec >= 1000000000L)
        {
            next.tv_nsec -= 1000000000L;
            ++next.tv_sec;
        }
        /* An absolute deadline keeps the time spent on the exchange from adding to the period. */
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL);
        sendCommand("BX:180F");
        readReply();
    }
    getrusage(RUSAGE_SELF, &after);
    /* The microsecond difference may be negative: from 1.9 s to 2.1 s it is 1000000 - 800000 =
       200000. */
    const double cpu = (double)(after.ru_utime.tv_sec - before.ru_utime.tv_sec + after.ru_stime.tv_sec -
                                before.ru_stime.tv_sec) *
                           1e6 +
                       (double)(after.ru_utime.tv_usec - before.ru_utime.tv_usec + after.ru_stime.tv_usec -
                                before.ru_stime.tv_usec);
    printf("frames %ld cpu_us_per_frame %.1f wakes_per_frame %.2f\n", frames, cpu / (double)frames,
           (double)(after.ru_nvcsw - before.ru_nvcsw) / (double)frames);
    sendCommand("TSTOP:");
    readReply();
    close(fd);
    return 0;
}
