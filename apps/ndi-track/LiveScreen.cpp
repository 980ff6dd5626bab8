/*
 * Draws a block of lines in place on a terminal and lets standard error text appear above it.
 * draw() and above() take turns under m_mutex and share m_rows, the distance from the waiting
 * cursor up to the block's first row. ShowingScreen makes a screen the process-wide current one
 * and routes the log sink through above(); tell() finds the same screen through current().
 */
#include "LiveScreen.h"

#include "Shortened.h"

#include <ZentarikCore/Log.h>

#include <cstdio>

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nditrack
{

namespace
{

std::mutex g_currentMutex;
std::shared_ptr<LiveScreen> g_current;

} // namespace

LiveScreen::LiveScreen(std::ostream& out, bool sharesStderr, int terminalFd)
    : m_out(out), m_sharesStderr(sharesStderr), m_terminalFd(terminalFd)
{
}

TerminalSize LiveScreen::size() const
{
    winsize size{};
    if (::isatty(m_terminalFd) != 1 || ::ioctl(m_terminalFd, TIOCGWINSZ, &size) != 0)
        return {};
    return {size.ws_col, size.ws_row};
}

void LiveScreen::draw(const std::vector<std::string>& lines)
{
    std::lock_guard lock(m_mutex);
    if (!m_open)
        return;
    m_lines = lines;
    drawLocked();
}

void LiveScreen::above(const std::function<void()>& write)
{
    std::lock_guard lock(m_mutex);
    // With m_rows at 0 there is nothing to erase, and eraseLocked() must not run then, since
    // terminals commonly take a cursor-up count of 0 as 1.
    const bool makeRoom = m_open && m_sharesStderr && m_rows > 0;
    if (makeRoom)
        eraseLocked();
    // Runs with m_mutex held, so `write` must not call draw(), above() or close() on this screen:
    // the mutex is not recursive.
    write();
    std::fflush(stderr);
    if (makeRoom)
        drawLocked();
}

void LiveScreen::close()
{
    std::lock_guard lock(m_mutex);
    m_open = false;
}

void LiveScreen::eraseLocked()
{
    // Back to the display's first row, then everything from there down cleared.
    m_out << "\r\033[" << m_rows << "A\033[J";
    m_out.flush();
    m_rows = 0;
}

void LiveScreen::drawLocked()
{
    std::string screen;
    if (m_rows > 0)
        screen += "\r\033[" + std::to_string(m_rows) + "A";
    screen += "\033[?7l"; // no wrapping while drawing
    // Each line clears what a longer old line left to its right, then moves down. Three lines
    // leave the cursor on the row below them, so the next redraw goes up 3.
    for (const std::string& line : m_lines)
        screen += line + "\033[K\n";
    // Clears rows left over from a taller display, then turns wrapping back on.
    screen += "\033[J\033[?7h";
    m_out << screen;
    m_out.flush();
    m_rows = m_lines.size();
}

std::shared_ptr<LiveScreen> LiveScreen::current()
{
    std::lock_guard lock(g_currentMutex);
    return g_current;
}

void LiveScreen::setCurrent(std::shared_ptr<LiveScreen> screen)
{
    std::lock_guard lock(g_currentMutex);
    g_current = std::move(screen);
}

ShowingScreen::ShowingScreen(std::shared_ptr<LiveScreen> screen) : m_screen(std::move(screen))
{
    LiveScreen::setCurrent(m_screen);
    // An empty sink is set first just to get hold of the previous one, which the lambda below must
    // capture.
    m_previousSink = Zentarik::Log::setSink({});
    // The sink holds the screen: a thread may still be in it after the previous one is back.
    Zentarik::Log::setSink(
        [screen = m_screen, previous = m_previousSink](int level, const std::string& category,
                                                       const std::string& message, const std::string& file,
                                                       int line)
        {
            screen->above(
                [&]
                {
                    if (previous)
                        previous(level, category, message, file, line);
                    else
                        Zentarik::Log::stderrSink(level, category, message, file, line);
                });
        });
}

ShowingScreen::~ShowingScreen()
{
    Zentarik::Log::setSink(m_previousSink);
    m_screen->close();
    LiveScreen::setCurrent(nullptr);
}

void tell(const std::string& message)
{
    const std::string line = "ndi-track: " + withWordsShortened(message) + "\n";
    // One write per line: other threads write on standard error too.
    auto write = [&] { std::fwrite(line.data(), 1, line.size(), stderr); };
    // The shared pointer keeps the screen alive during the write even if its ShowingScreen ends
    // meanwhile.
    if (const auto screen = LiveScreen::current())
        screen->above(write);
    else
        write();
}

bool sameTerminal(int a, int b)
{
    struct stat sa
    {
    };
    struct stat sb
    {
    };
    return ::isatty(a) == 1 && ::isatty(b) == 1 && ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 &&
           sa.st_rdev == sb.st_rdev;
}

} // namespace nditrack
