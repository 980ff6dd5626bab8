/*
 * Turns the command line into an Options record, or into a one-line reason why it was refused.
 * parseOptions sets up a CLI11 app, lets registerOptions and registerPivot attach a small
 * conversion callback per option through OptionTable, and then parses. The callbacks write
 * straight into the caller's Options by reference, so that object and the app must outlive the
 * parse. A callback that refuses its value returns a reason, which travels as a Refusal exception
 * through CLI11 back to parseOptions. CLI11's own errors and leftover arguments are reworded
 * there. The help text is kept by hand, separately from the registrations.
 */
#include "Options.h"

#include "Navigation.h"
#include "Shortened.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>

namespace nditrack
{

namespace
{

// Accepts a whole decimal number from min to max, both included, and writes `out` only on success,
// so a caller's earlier value survives a refusal. Leading blanks and a sign pass, as strtoll takes
// them: "+5" gives 5, while "5x" and "5 " are refused for what follows the digits.
bool toInt(const std::string& text, long long min, long long max, long long& out)
{
    // Without this check an empty text would count as 0, because strtoll then returns 0 with `end`
    // already on the terminator.
    if (text.empty())
        return false;
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would make a good number look bad.
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    // A text with no digits leaves `end` at its first character, so the same test catches "abc"
    // and "12abc".
    if (errno != 0 || *end != '\0' || value < min || value > max)
        return false;
    out = value;
    return true;
}

// Accepts a number of seconds above 0 and up to 1e9, fractions and exponents included: "0.5" and
// "1e3" pass, "0" does not. Options for which 0 has a meaning therefore test for the text "0"
// before calling this.
bool toSeconds(const std::string& text, double& out)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    // The condition is written as !(value > 0.0) because strtod also reads "nan", and every
    // ordering comparison with NaN is false: value <= 0.0 would let it through. "inf" is stopped
    // by the upper limit.
    if (errno != 0 || *end != '\0' || !(value > 0.0) || value > 1e9)
        return false;
    out = value;
    return true;
}

// Cuts at the commas and keeps empty parts, so the result has one entry more than the text has
// commas: "a,,b" gives "a", "" and "b", and an empty text gives one empty entry.
std::vector<std::string> splitList(const std::string& text)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true)
    {
        const std::size_t comma = text.find(',', start);
        // The last part has no comma after it, so its length is npos, which substr reads as "to
        // the end".
        parts.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return parts;
}

// FILE or FILE:PORT. Text after the last colon is a port, unless the whole text names an existing
// file (a path with a colon in it); a port that is not a number is an error, naming it in `what`.
bool parseRom(const std::string& text, RomOption& rom, std::string& what)
{
    // The last colon is the one that counts, so an earlier colon stays in the path:
    // "dir:a/tool.rom:2" gives the path "dir:a/tool.rom" and port 2.
    const std::size_t colon = text.rfind(':');
    std::error_code ec;
    // The overload with an error code reports a path it cannot examine as "not a regular file"
    // instead of throwing. The text is then split like any other that names no existing file.
    if (colon != std::string::npos && !std::filesystem::is_regular_file(text, ec))
    {
        long long port = 0;
        const std::string suffix = text.substr(colon + 1);
        // An empty suffix is refused as well, so "tool.rom:" is an error and not a file without a
        // port, unless a file of exactly that name exists.
        if (!toInt(suffix, 0, 99, port))
        {
            what = "the port '" + shortened(suffix) + "' after the colon is not a number from 0 to 99";
            return false;
        }
        rom.path = text.substr(0, colon);
        rom.port = static_cast<int>(port);
    }
    else
    {
        // rom.port is left as RomOption initialises it, which is how a file given without a port
        // reaches the caller.
        rom.path = text;
    }
    // Reached with an empty path for an empty text and for one such as ":2", where the port is
    // valid but nothing stands before the colon.
    if (rom.path.empty())
    {
        what = "FILE or FILE:PORT";
        return false;
    }
    return true;
}

} // namespace

// The spelling of the systems on the command line: --simulate compares its value with these names,
// so changing one here changes what the option accepts.
const char* simulatedSystemName(SimulatedSystem system)
{
    switch (system)
    {
    case SimulatedSystem::Vicra:
        return "vicra";
    case SimulatedSystem::Vega:
        return "vega";
    case SimulatedSystem::Aurora:
        return "aurora";
    case SimulatedSystem::Spectra:
        return "spectra";
    }
    // Reached only by a value that is none of the listed enumerators. The switch has no default,
    // so a compiler can warn when an enumerator is added without a name.
    return "?";
}

namespace
{

// A refused value: the one-line reason parseOptions gives.
struct Refusal
{
    // The complete message with the option's name and the refused value, ready to be copied into
    // the error parameter of parseOptions.
    std::string message;
};

// Registers the options on a CLI11 app, each with its own conversion and our own messages. A new option
// is one call here; a subcommand is app.add_subcommand() with its options registered on it the same way.
class OptionTable
{
public:
    explicit OptionTable(CLI::App& app) : m_app(app) {}

    // A flag (no value).
    void flag(CLI::App& on, const std::string& names, bool& target) { on.add_flag(names, target); }
    void flag(const std::string& names, bool& target) { flag(m_app, names, target); }

    // An option with one value per occurrence; `take` converts it, or returns why it is refused (what
    // the "bad value for" message puts in brackets). Given twice, each value is taken in turn.
    using Take = std::function<std::optional<std::string>(const std::string& value)>;
    // Wraps `take` in a CLI11 callback and records the option's spellings for missingValue. `take`
    // returns nullopt when it accepted and stored the value, and text when it refused, so a
    // returned string means failure. It runs during app.parse, long after this call has returned,
    // and so whatever it captures by reference must still exist then.
    void value(CLI::App& on, const std::string& names, Take take)
    {
        // Named in messages by its long name, as the help text does.
        const std::string shown = names.substr(names.rfind(',') + 1);
        // For "-a,--algorithm" the name shown is "--algorithm". For a name without a comma rfind
        // gives npos, and npos + 1 wraps to 0, so the whole text is kept. The long name must
        // therefore come last in `names`.
        CLI::Option* option = on.add_option(names,
                                            [shown, take = std::move(take)](const CLI::results_t& values)
                                            {
                                                // CLI11 hands over the values of all occurrences in
                                                // one call, in command-line order. An option that
                                                // stores a single value ends up with the last one,
                                                // and one that appends, such as --rom, keeps them
                                                // all. The first refused value ends the loop.
                                                for (const std::string& v : values)
                                                {
                                                    if (const std::optional<std::string> why = take(v))
                                                    {
                                                        // Throwing carries our own wording out of CLI11.
                                                        // Returning false instead would make CLI11 raise its
                                                        // general conversion error, without the reason.
                                                        throw Refusal{"bad value for " + shown + ": '" +
                                                                      shortened(v) + "' (" + *why + ")"};
                                                    }
                                                }
                                                return true;
                                            });
        // TakeAll is what permits repeating an option, since CLI11's default policy treats a
        // repeat as an error. Without extra arguments one occurrence takes exactly one value and
        // does not swallow the arguments after it.
        option->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)->allow_extra_args(false);
        // CLI11 returns the names without their dashes. They are put back because missingValue
        // compares with the arguments as typed.
        for (const std::string& name : option->get_lnames())
        {
            m_valued.insert("--" + name);
        }
        for (const std::string& name : option->get_snames())
        {
            m_valued.insert("-" + name);
        }
    }
    void value(const std::string& names, Take take) { value(m_app, names, std::move(take)); }

    // The option given without its value. As CLI11 does, an option that takes a value takes the next
    // argument whatever it looks like, so only the last one can lack it.
    std::optional<std::string> missingValue(const std::vector<std::string>& args) const
    {
        // Walks the arguments the way the parser consumes them. With "--device --rate" the second
        // word is the value of --device, so nothing is missing. With "--rate 5 --device" the walk
        // steps over 5 and finds --device last, without a value.
        for (std::size_t i = 0; i < args.size(); ++i)
        {
            if (m_valued.count(args[i]) == 0)
            {
                continue;
            }
            if (i + 1 == args.size())
            {
                return args[i];
            }
            // Steps over the value, so that a value spelt like an option is not taken for one.
            ++i;
        }
        return std::nullopt;
    }

private:
    // Held by reference, so the app must be created before the table and outlive it.
    CLI::App& m_app;
    // Options of the main command and of pivot share this set, because both are registered through
    // the same table. missingValue can thus judge the whole argument list without knowing where
    // the subcommand starts.
    std::set<std::string> m_valued; // every spelling of the options that take a value
};

// The common body of the whole-number options. `what` describes the accepted values and becomes
// the reason on refusal, in which case `target` stays as it was. The bounds must fit an int,
// because the checked number is narrowed to one.
std::optional<std::string> intIn(const std::string& v, long long min, long long max, const char* what,
                                 std::optional<int>& target)
{
    long long n = 0;
    if (!toInt(v, min, max, n))
    {
        return what;
    }
    target = static_cast<int>(n);
    return std::nullopt;
}

// The common body of the options that take a duration and have no special meaning for 0. `target`
// is set only when the value is accepted.
std::optional<std::string> secondsIn(const std::string& v, std::optional<double>& target)
{
    double seconds = 0.0;
    if (!toSeconds(v, seconds))
    {
        return "seconds, more than 0";
    }
    target = seconds;
    return std::nullopt;
}

// Every option of the runner, registered in one place.
void registerOptions(OptionTable& t, Options& o)
{
    using Why = std::optional<std::string>;
    // Makes the callback for options stored as typed, with no check, so an empty value is accepted
    // too. The returned lambda refers to the Options field itself and not to the parameter of this
    // helper, so it stays valid after the helper returns.
    auto text = [](std::optional<std::string>& target)
    {
        return [&target](const std::string& v) -> Why
        {
            target = v;
            return std::nullopt;
        };
    };

    // CLI11's built-in help flag has to be removed before this runs, as parseOptions does, because
    // registering a name a second time makes CLI11 throw.
    t.flag("-h,--help", o.help);
    t.flag("--version", o.version);
    t.flag("--list", o.list);
    t.flag("--list-volumes", o.listVolumes);
    t.flag("--gui", o.gui);
    t.flag("--text-mode", o.textMode);
    t.flag("--allow-missing-tools", o.allowMissingTools);
    t.flag("--igtl-strays", o.igtlStrays);
    t.flag("--igtl-send-invalid", o.igtlSendInvalid);

    t.value("-a,--algorithm", text(o.algorithm));
    t.value("--workspace", text(o.workspace));
    t.value("--save-workspace", text(o.saveWorkspace));
    t.value("--plugin", text(o.plugin));
    t.value("--device", text(o.device));
    // The lower bound is 1 because this is a port to connect to. --igtl-port starts at 0, which
    // there asks for a free port to listen on.
    t.value("--ip-port",
            [&](const std::string& v) { return intIn(v, 1, 65535, "a TCP port 1..65535", o.ipPort); });
    // The bound only keeps the number sensible. Whether the index exists is not judged here: 8
    // passes although the help lists 0 to 7. The same holds for --range, whose choices depend on
    // the device.
    t.value("--rate",
            [&](const std::string& v) { return intIn(v, 0, 1000, "an option index from 0", o.rate); });
    t.value("--range",
            [&](const std::string& v) { return intIn(v, 0, 1000, "an option index from 0", o.range); });
    // The comparison is exact, so "Locked" is refused. The word itself is stored, so its readers
    // depend on these spellings.
    t.value("--poll",
            [&](const std::string& v) -> Why
            {
                if (v != "locked" && v != "fixed")
                {
                    return "locked or fixed";
                }
                o.poll = v;
                return std::nullopt;
            });
    t.value("--poll-command",
            [&](const std::string& v) -> Why
            {
                if (v != "auto" && v != "bx")
                {
                    return "auto or bx";
                }
                o.pollCommand = v;
                return std::nullopt;
            });
    t.value("--frame-rate", [&](const std::string& v)
            { return intIn(v, 1, 10000, "a frame rate in whole Hz", o.frameRate); });
    // The list is stored whole, so a repeated option replaces the earlier one and does not add to
    // it.
    t.value("--serial-ports",
            [&](const std::string& v) -> Why
            {
                std::vector<std::string> names = splitList(v);
                // Empty entries count as well: twenty commas make 21 names and are refused. The
                // limit matches the table indexes 0 to 19 given in the help.
                if (names.size() > 20)
                {
                    return "at most 20 names";
                }
                o.serialPorts = std::move(names);
                return std::nullopt;
            });
    t.value("--rom",
            [&](const std::string& v) -> Why
            {
                // A fresh RomOption for each value keeps the port of one file from carrying over
                // to the next.
                RomOption rom;
                std::string what;
                if (!parseRom(v, rom, what))
                {
                    return what;
                }
                o.roms.push_back(rom);
                return std::nullopt;
            });
    t.value("--simulate",
            [&](const std::string& v) -> Why
            {
                // A new system needs an entry in this list, a name in simulatedSystemName and a
                // mention in the refusal text below. Without the entry its name is refused even
                // though the name function knows it.
                for (const SimulatedSystem system : {SimulatedSystem::Vicra, SimulatedSystem::Spectra,
                                                     SimulatedSystem::Vega, SimulatedSystem::Aurora})
                {
                    if (v == simulatedSystemName(system))
                    {
                        o.simulate = system;
                        return std::nullopt;
                    }
                }
                return "vicra, spectra, vega or aurora";
            });
    // The field is set only for a known word.
    t.value("--format",
            [&](const std::string& v) -> Why
            {
                if (v == "table")
                    o.format = OutputFormat::Table;
                else if (v == "csv")
                    o.format = OutputFormat::Csv;
                else if (v == "json")
                    o.format = OutputFormat::Json;
                else
                    return "table, csv or json";
                return std::nullopt;
            });
    t.value("-o,--output", text(o.output));
    t.value("--duration", [&](const std::string& v) { return secondsIn(v, o.duration); });
    t.value("--frames",
            [&](const std::string& v) -> Why
            {
                // Not done through intIn, because the limit of 10 to the power 12 does not fit a
                // 32-bit int.
                long long n = 0;
                if (!toInt(v, 1, 1000000000000LL, n))
                {
                    return "a count from 1";
                }
                o.frames = n;
                return std::nullopt;
            });
    t.value("--stats", [&](const std::string& v) { return secondsIn(v, o.statsSeconds); });
    t.value("--capture", text(o.capture));
    t.value("--record", text(o.record));
    t.value("--replay", text(o.replay));
    // Only these two texts are accepted, so "2" or "1.0" is refused. The choice is kept as a flag:
    // "max" sets it and "1" clears it, so the later of two occurrences decides.
    t.value("--replay-speed",
            [&](const std::string& v) -> Why
            {
                if (v != "1" && v != "max")
                {
                    return "1 (the recorded timing) or max";
                }
                o.replayAsFastAsAsked = v == "max";
                return std::nullopt;
            });
    t.value("--wait-for-device",
            [&](const std::string& v) -> Why
            {
                double seconds = 0.0;
                // toSeconds refuses 0, so the text "0" is let through first and leaves `seconds`
                // at 0.0. Other spellings of zero, such as "0.0", go to toSeconds and are refused.
                if (v != "0" && !toSeconds(v, seconds))
                {
                    return "seconds, 0 to fail at once";
                }
                // A wait of 0 is stored as no value, the same as fail at once. Giving 0 after an
                // earlier --wait-for-device 60 therefore cancels that wait.
                o.waitForDevice = seconds > 0.0 ? std::optional<double>(seconds) : std::nullopt;
                return std::nullopt;
            });
    t.value("--reconnect-timeout",
            [&](const std::string& v) -> Why
            {
                double seconds = 0.0;
                if (v != "0" && !toSeconds(v, seconds))
                {
                    return "seconds, 0 for never";
                }
                // Here 0 is stored as a number and not as an absent value, because it means never
                // give up, which differs from leaving the option out and getting the default
                // limit.
                o.reconnectTimeout = seconds;
                return std::nullopt;
            });
    t.value(
        "--log-level", [&](const std::string& v)
        { return intIn(v, 1, 5, "1..5: 1 detail, 2 information, 3 warning, 4 error, 5 none", o.logLevel); });
    // Port 0 is a valid choice here and must stay distinct from the option not being given, so the
    // result goes into an optional.
    t.value("--igtl-port", [&](const std::string& v)
            { return intIn(v, 0, 65535, "a TCP port 0..65535, 0 picks a free one", o.igtlPort); });
    t.value("--igtl-bind",
            [&](const std::string& v) -> Why
            {
                // Only an empty value is refused at this point. Whether the text is an IPv4
                // address is not checked here.
                if (v.empty())
                {
                    return "a local IPv4 address";
                }
                o.igtlBind = v;
                return std::nullopt;
            });
    t.value("--igtl-name-suffix", text(o.igtlNameSuffix));
    t.value("--name",
            [&](const std::string& v) -> Why
            {
                std::string why;
                const std::optional<NameOption> name = parseNameOption(v, why);
                if (!name)
                {
                    // The reason from parseNameOption carries a lead-in that ends at the first ":
                    // ". It is cut off because value() puts its own "bad value for --name" in
                    // front. The wording of parseNameOption must keep that separator for the cut
                    // to fall in the right place.
                    return why.substr(why.find(": ") + 2);
                }
                o.names.push_back(*name);
                return std::nullopt;
            });
    t.value("--tip",
            [&](const std::string& v) -> Why
            {
                std::string tool;
                std::array<double, 3> tip{};
                if (!parseTipOption(v, tool, tip))
                {
                    return "TOOL=X,Y,Z: an instrument id or name and the tip in its coordinates, mm";
                }
                // Keyed by the tool as typed, so a second --tip for the same text replaces the
                // first. An id and a name of the same tool are two entries here.
                o.tips[tool] = tip;
                return std::nullopt;
            });
    t.value("--calibration",
            [&](const std::string& v) -> Why
            {
                // Only the path is collected, in the order given. The file is not opened during
                // parsing, so an unreadable one is not reported by parseOptions.
                o.calibrations.push_back(v);
                return std::nullopt;
            });
    t.value("--reference", text(o.reference));
}

// `ndi-track pivot`: its own options; the runner's (device, tools, --reference) fall through to the
// main command.
void registerPivot(OptionTable& t, CLI::App& pivot, Options& o)
{
    using Why = std::optional<std::string>;
    // Registered on the subcommand but through the shared table, so a --tool without a value is
    // reported like any other option. That --tool is required is checked after the parse, in
    // parseOptions.
    t.value(pivot, "--tool",
            [&](const std::string& v) -> Why
            {
                o.pivotTool = v;
                return std::nullopt;
            });
    t.value(pivot, "--seconds",
            [&](const std::string& v) -> Why
            {
                double seconds = 0.0;
                if (!toSeconds(v, seconds))
                {
                    return "seconds, more than 0";
                }
                o.pivotSeconds = seconds;
                return std::nullopt;
            });
    // The same spelling as the runner's own output option, told apart by position: in "-o
    // poses.csv pivot --tool pointer -o tips.json" the first goes to o.output and the second to
    // o.pivotOutput. The subcommand's own options are tried before falling through to the main
    // command.
    t.value(pivot, "-o,--output",
            [&](const std::string& v) -> Why
            {
                o.pivotOutput = v;
                return std::nullopt;
            });
}

} // namespace

// Returns true with `o` filled, or false with a one-line reason in `error`. The callbacks store
// values while the parse runs, so after a failure `o` can hold part of the command line and should
// not be used. Fields of options that were not given keep what the caller put there.
bool parseOptions(const std::vector<std::string>& args, Options& o, std::string& error)
{
    CLI::App app("ndi-track");
    // Our own --help text and messages; whatever CLI11 does not know is ours to refuse.
    app.set_help_flag();
    // Unknown arguments are collected instead of making CLI11 throw, so that they can be reported
    // below in our own words.
    app.allow_extras();
    // A subcommand's arguments may include the runner's own options.
    app.fallthrough();
    OptionTable table(app);
    registerOptions(table, o);
    CLI::App* pivot = app.add_subcommand("pivot", "pivot calibration of one tool");
    // With no help flag of its own, pivot passes -h and --help on to the runner's flag, so that
    // "pivot --help" sets o.help.
    pivot->set_help_flag();
    pivot->allow_extras();
    registerPivot(table, *pivot, o);
    try
    {
        // CLI11 takes the arguments last to first.
        std::vector<std::string> reversed(args.rbegin(), args.rend());
        // The parser works on and changes the vector it is given, so it gets this copy. `args`
        // stays in its original order, which missingValue needs if the parse fails.
        app.parse(reversed);
    }
    catch (const Refusal& refusal)
    {
        error = refusal.message;
        return false;
    }
    catch (const CLI::ParseError& e)
    {
        // The walk over the arguments is made only after a CLI11 error, to see whether a missing
        // value explains it. Every other CLI11 error keeps the library's message.
        if (const std::optional<std::string> option = table.missingValue(args))
        {
            error = "option " + *option + " needs a value";
        }
        else
        {
            const std::string what = e.what();
            // Messages from CLI11 may run over several lines, and the error is meant to be one.
            // Without a line break find returns npos and the whole text is kept.
            error = shortened(what.substr(0, what.find('\n')));
        }
        return false;
    }
    // Asking with true includes the leftovers of the subcommand as well as those of the main
    // command. Stray words land here too, so "ndi-track foo" is refused as the unknown option foo.
    // Only the first one is named.
    if (const std::vector<std::string> extra = app.remaining(true); !extra.empty())
    {
        error = "unknown option: " + shortened(extra.front());
        return false;
    }
    // True when the word pivot was given, even with none of its own options, which is why the
    // missing tool can be detected next.
    o.pivot = pivot->parsed();
    if (o.pivot && !o.pivotTool)
    {
        error = "pivot needs --tool TOOL (an instrument id or name)";
        return false;
    }
    return true;
}

// Returns a string literal, so the pointer stays valid for the whole run and must not be freed.
// Nothing ties this text to the registrations: an option, limit or default changed there has to be
// changed here by hand.
const char* helpText()
{
    // A raw literal, printed exactly as laid out, with backslashes and quotes needing no escapes.
    // A closing parenthesis directly followed by a double quote would end it early, so that pair
    // must not occur in the text.
    return R"(usage: ndi-track [options]

Streams poses from an NDI tracking system (Polaris Vicra/Spectra, Polaris Vega/Lyra, Aurora) through
the Zentarik NDI plugin, as the host application does: it loads the plugin module, creates a stream
algorithm by id, configures it, opens and starts the stream and prints every frame it receives.
Without a device it runs a built-in simulator, so that it works on any machine.

Stream:
  -a, --algorithm ID       stream algorithm to create (see --list); default: the one of the simulated
                           system, or of the workspace
                           e.g. --algorithm NDITracking.AuroraTrackingStream
  --list                   list the plugin's algorithms and exit
                           e.g. ndi-track --list
  --workspace FILE         configure from a workspace file (its "Algorithms" block); older workspaces
                           are converted first
                           e.g. --workspace session.xml
  --save-workspace FILE    write the stream's configuration back to a workspace file at the end
                           e.g. --save-workspace session.xml
  --device TEXT            "hardwareDevice": serial port name, "auto" (search the ports), IPv4 address,
                           ADDRESS:PORT or a host name (resolved to its IPv4 address); naming a device
                           turns the simulator off
                           e.g. --device /dev/ttyUSB0   or   --device 192.0.2.10:8765
  --ip-port N              "hardwarePort": TCP port of a Vega/Lyra (default 8765), e.g. --ip-port 8765
  --rate INDEX             "measurementRate": index into the rate options (serial systems; a Vega/Lyra
                           has none): 0 9600, 1 14400, 2 19200, 3 38400, 4 57600, 5 115200 (default),
                           6 921600, 7 1228739 bit/s, e.g. --rate 5
  --range INDEX            "maxRange": index of the device's operating volume, 0..9 (default 0; a device
                           has at most 10, and one it does not have fails the open), e.g. --range 1
  --list-volumes           open the device, print its operating volumes (index, shape, the six volume
                           parameters in mm as the device gives them) and exit, e.g. --list-volumes
  --text-mode              poll with TX (text replies) instead of BX (binary), e.g. --text-mode
  --poll SCHEDULE          when to poll: locked (default: just after each frame of the device is
                           ready, learnt from its frame numbers; above 200 Hz a poll that finds no
                           new frame is repeated at once) or fixed (every 5 ms), e.g. --poll fixed
  --poll-command CMD       Vega: auto (default: BX2, with the device's time stamps, reasons and
                           alerts, where its API revision is G.003 or later; BX otherwise) or bx
                           (BX always), e.g. --poll-command bx
  --frame-rate HZ          Vega: the frame frequency, set before tracking starts where the device
                           offers it (the accepted values are read from the device; a value it does
                           not accept is said and left), e.g. --frame-rate 120
  --serial-ports A,B,...   replaces the client's table of serial port names (indexes 0..19), which
                           "auto" searches and serial device names must be in
                           e.g. --serial-ports /dev/ttyUSB0,/dev/ttyACM0
  --rom FILE[:PORT]        register a tool definition (.rom) file, on an Aurora for physical PORT
                           (repeatable), e.g. --rom tool.rom   or   --rom sensor.rom:2
  --allow-missing-tools    stream even when a --rom file could not be set up (by default the run
                           ends with exit 1 naming the file, its port and the device's reason)
  --name TOOL=NAME         the name a tool goes by (table, CSV, JSON, OpenIGTLink); TOOL is its
                           instrument id, its tool definition file as given or that file's name
                           (repeatable), e.g. --name dB/probe.rom=ProbeB
  --simulate SYSTEM        run the built-in simulator: vicra or spectra (serial, pseudo-terminal), vega
                           (TCP on 127.0.0.1), aurora (serial, two wired sensors); the default when no
                           device is named. Simulated Polaris systems get sample tool definitions.
                           e.g. --simulate aurora
  --plugin FILE            the plugin module to load (default: the one built beside ndi-track)
                           e.g. --plugin build/main/lib/libZentarikNDIPlugin.so

Recording:
  --capture FILE           record the whole device session (every byte each way, time-stamped, from
                           the first byte of the open to the last of the close) in a capture file
                           e.g. --capture session.ndicap
  --replay FILE            play a capture back as the device: the plugin opens, sets up and polls
                           against it as in the recorded run (give the same --algorithm, --rom and
                           settings; a Polaris replay without --rom gets the simulator's sample
                           tools); ends with the recorded tracking, or with one message at the first
                           command that differs from the recorded one
                           e.g. --algorithm NDITracking.AuroraTrackingStream --replay aurora.ndicap
  --replay-speed 1|max     1: the device answers at the recorded timing (default); max: at once
  --record FILE.seq.mha    also write the poses as a sequence metafile, written as the frames come,
                           which 3D Slicer opens (with the SlicerIGSIO extension) as transform sequences
                           e.g. --record session.seq.mha

Output:
  --format FORMAT          table (live, terminals), csv or json (one object per frame); default: table
                           on a terminal, csv otherwise, e.g. --format json
  -o, --output FILE        write the poses to FILE instead of standard output (default format csv;
                           not table): on a terminal the live table shows meanwhile
                           e.g. --output poses.csv
  --duration S             stop after S seconds; default: until Ctrl-C on a terminal, 5 s otherwise
                           e.g. --duration 10
  --frames N               stop after N frames, e.g. --frames 100
  --log-level N            messages shown on standard error: 1 detail, 2 information, 3 warning
                           (default), 4 error, 5 none, e.g. --log-level 2
  --wait-for-device S      a device that cannot be opened yet (booting, not plugged in) is tried again
                           as a lost one is, for up to S seconds (default 0: the run fails at once);
                           Ctrl-C ends the wait, e.g. --wait-for-device 60
  --reconnect-timeout S    a lost device is reconnected by itself; give up (exit code 1) when it is not
                           back within S seconds (default 120; 0: never), e.g. --reconnect-timeout 30
  --stats S                also write a "stats" record of the poll accounting every S seconds
                           (JSON output only), e.g. --format json --stats 1
  --gui                    also show the stream's control panel in a window; closing it stops; a
                           failed open leaves the window up, saying why, to correct and open again
                           e.g. --gui
  -h, --help               this text

Navigation:
  --tip TOOL=X,Y,Z         the tool's tip in its own coordinates (mm); its position is added to every
                           row (columns tip_x, tip_y, tip_z), e.g. --tip tool_8700339=0,0,-160
  --calibration FILE       the tips of a calibration file written by ndi-track pivot (several tools
                           per file; --tip overrides), e.g. --calibration tips.json
  --reference TOOL         every other tool's pose in the reference tool's coordinates, from the same
                           frame; a frame without the reference gives reference-missing rows
                           e.g. --reference ndi-polaris-8700340

OpenIGTLink (3D Slicer, navigation software):
  --igtl-port N            serve the poses over OpenIGTLink on TCP port N (18944 is the usual one;
                           0 picks a free one and tells it): one TRANSFORM per tool with a pose
                           and frame, device name = tool name, STATUS when a tool's state changes,
                           TDATA on STT_TDATA, answers to GET_TRANS, GET_TDATA and GET_STATUS
                           e.g. --igtl-port 18944
  --igtl-bind ADDR         listen on this local IPv4 address instead of 127.0.0.1; the protocol has no
                           authentication, so anyone who reaches the port reads the poses
                           e.g. --igtl-bind 192.0.2.5
  --igtl-name-suffix TEXT  appended to each tool name in camera space to make its device name (20
                           bytes at most: a longer name is shortened), e.g. --igtl-name-suffix ToTracker
  --igtl-strays            also send the stray markers, one POINT message "StrayMarkers" per frame
                           e.g. --igtl-strays
  --igtl-send-invalid      also send TRANSFORMs of poses that are not "ok" (partly or fully out of
                           volume, late); by default only their STATUS goes out, e.g. --igtl-send-invalid

CSV columns: time_ms (host time), frame (device frame number), tool (id), name, state, x y z
(position, mm), qw qx qy qz (rotation, unit quaternion), quality (1 best, 0 unusable), rms_mm (the
device's RMS fit error, mm), rate_hz (frames per second), then tip_x tip_y tip_z (the tip, mm), space
(camera or the reference's id), device_time_s (the device's own time, when it gives one), reason (why
there is no pose, when the device says). States: ok; partly-out-of-volume (some markers outside the
characterised volume); out-of-volume; missing (known, not seen); disabled (by the device, or left out
of its reply); off (switched off by the user); reference-missing (the reference tool has no pose).
Without a pose the pose fields and rms_mm are empty. JSON: the same fields per tool; its first record
names the device ({"device":{...}}); with -o FILE.csv the same record is written to
FILE.csv.device.json, so the CSV stays plain for its readers. The standard error's "device:" line
names it too.

Live table: fitted to the terminal. When it is too narrow these go, in this order: the rotation, the
tool id, the tip and space, the full state words (part-out, out-vol), the width of NAME (to 10), the
second decimal of the position, RMS, QUALITY. A cut name ends in "~", a cut line in ">"; tools that do
not fit its height are counted ("+N more"). A frame older than 1 s (stopped, closed, lost) shows no
pose.

Ctrl-C stops tracking, closes the connection and exits 0.

Examples:
  ndi-track                                     simulated Vega, live table
  ndi-track --simulate aurora --format csv --duration 3
  ndi-track --algorithm NDITracking.PolarisVicraTrackingStream --device /dev/ttyUSB0 \
            --serial-ports /dev/ttyUSB0 --rom tool.rom
  ndi-track --algorithm NDITracking.PolarisVegaTrackingStream --device 192.0.2.10 --rom tool.rom
  ndi-track --igtl-port 18944                   simulated Vega, also served to 3D Slicer
  ndi-track --tip tool_8700339=0,0,-160 --reference tool_8700340

Pivot calibration: ndi-track [options] pivot --tool TOOL [--seconds S] [--reference TOOL] [-o FILE]
  Rest the tool's tip in a divot and tilt the tool in every direction for S seconds (default 20);
  the ok poses are collected with a progress line, outliers dropped (residual over 4 x the median),
  and the tip (tool coordinates), the pivot point, the RMS residual and the rotation range printed.
  Refused, with the reason and exit code 1: fewer than 100 poses, a rotation range under 20 degrees,
  turns about one axis only, an RMS residual over 1 mm. -o writes (or updates) the calibration file
  that --calibration reads; --reference makes the pivot point relative to a reference tool.
  e.g. ndi-track --device 192.0.2.10 --rom pointer.rom pivot --tool pointer -o tips.json
)";
}

} // namespace nditrack
