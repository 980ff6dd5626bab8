#pragma once

#include <ZentarikCore/Log.h>

#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace nditrack
{

struct TerminalSize
{
    int columns = 0; // 0: not known (no limit)
    int rows = 0;    // 0: not known (no limit)
};

// The live table, redrawn in place where it first appeared on the terminal rather than from the top of
// a cleared screen, so that what came before it stays visible. What is written to standard error while
// it shows (log lines, the runner's own lines) is put above it: the table is erased, the line written,
// the table drawn again below it. So no warning is ever drawn over.
class LiveScreen
{
public:
    // `out` is the terminal the table is drawn on; `sharesStderr` when standard error is that terminal
    // too (otherwise standard error needs no room made); `terminalFd` the descriptor it is on, asked
    // for the terminal's size.
    LiveScreen(std::ostream& out, bool sharesStderr, int terminalFd = 1);

    // Columns and rows of the terminal now (0: not known, say not a terminal).
    TerminalSize size() const;

    // Replaces the display. Lines are cut at the terminal's edge instead of wrapping, so that each one
    // takes one row and the redraw knows how far up it starts.
    void draw(const std::vector<std::string>& lines);
    // Runs `write`, which writes whole lines on standard error, above the display.
    void above(const std::function<void()>& write);
    // The display stays as last drawn; later writes go below it.
    void close();

    // The display of the running table, if one shows; what writes on standard error asks it.
    static std::shared_ptr<LiveScreen> current();
    static void setCurrent(std::shared_ptr<LiveScreen> screen);

private:
    void drawLocked();
    void eraseLocked();

    std::mutex m_mutex;
    std::ostream& m_out;
    const bool m_sharesStderr;
    const int m_terminalFd;
    bool m_open = true;
    std::vector<std::string> m_lines;
    std::size_t m_rows = 0; // rows of the display on the terminal now
};

// While alive, `screen` is the current display and the host's log lines are written above it.
class ShowingScreen
{
public:
    explicit ShowingScreen(std::shared_ptr<LiveScreen> screen);
    // The display stays as last drawn; log lines go on standard error as before.
    ~ShowingScreen();
    ShowingScreen(const ShowingScreen&) = delete;
    ShowingScreen& operator=(const ShowingScreen&) = delete;

private:
    std::shared_ptr<LiveScreen> m_screen;
    Zentarik::Log::Sink m_previousSink;
};

// One line on standard error, "ndi-track: MESSAGE", above the live table when one shows.
void tell(const std::string& message);

// True when descriptors a and b are the same terminal.
bool sameTerminal(int a, int b);

} // namespace nditrack
