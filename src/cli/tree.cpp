// The option and command tree of orva-cmd (and orva-sim): every command,
// sub-command and option with the texts users see in help.
#include "cli/tree.h"

#include <map>
#include <mutex>

// The tables name only the fields that differ from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orva::cli {

// Both the characters and the pointer are const, so the text cannot be swapped at run time. A
// string literal lives as long as the process, so whoever holds the pointer needs no copy. It
// stands outside the unnamed namespace that holds the table builders below.
const char* const kNoticeLine = "Copyright (c) Tarnik. Orva sensors and their software are made by Tarnik.";

namespace {

using K = OptionKind;
using V = Visibility;

// Shared by list, info, doctor, value and evbuf, so that they offer the same formats; a change
// here reaches all five. Each call builds a separate OptionSpec, so a command that needs a
// different default can alter its own copy. The values command does not take this option.
OptionSpec formatOption() {
    // The default has to be one of the choices as well, so renaming "human" means changing it in
    // both places and in the usage text.
    return {.name = "format", .kind = K::String, .defaultValue = "human", .usage = "Format human|json", .choices = {"human", "json"}};
}

// These become the options of the root level, and other code finds them by name. optionActions
// acts on force-color, exit-after and record, execute takes the log level from the count of
// verbose, and getOrvabus reads path, serial and ft4222. A name changed only here would still
// compile, but optionActions would pass over it without a word. That function also ends the run
// for each given option whose name starts with "ft4222", so a new global option must not begin
// with that prefix unless it should be refused too.
std::vector<OptionSpec> globalOptions() {
    // C++ wants designated initialisers in the order in which the members are declared. The
    // entries here keep to name, aliases, kind, defaultValue, usage, category, visibility, and a
    // new one must do the same or it will not compile. Defaults are written as text whatever the
    // kind, such as "0" for a Uint and "100" for an Int. The name "internal" is also spelled out
    // in run(), which looks for the exact word "--internal" among the raw arguments before the
    // command line is parsed, so the two must change together.
    return {
        {.name = "verbose", .aliases = {"v"}, .kind = K::Count, .usage = "Increase verbosity", .showDefault = false},
        {.name = "pretty", .kind = K::Bool, .usage = "Prettify output", .showDefault = false},
        {.name = "no-color", .kind = K::Bool, .usage = "Disable color", .showDefault = false},
        {.name = "force-color", .kind = K::Bool, .usage = "Force color", .showDefault = false},
        {.name = "no-progress-bar", .kind = K::Bool, .usage = "Disable progress-bar", .showDefault = false},
        {.name = "internal",
         .kind = K::Bool,
         .usage = "Un-hide internal functionality",
         .category = "INTERNAL",
         .visibility = V::Internal,
         .showDefault = false},
        {.name = "exit-after",
         .kind = K::Duration,
         .usage = "Exit application after specified time",
         .category = "INTERNAL",
         .visibility = V::Internal,
         .defaultText = "unset"},
        {.name = "path", .aliases = {"p"}, .kind = K::String, .usage = "Device path", .category = "USB"},
        {.name = "serial", .aliases = {"s"}, .kind = K::String, .usage = "Serial number", .category = "USB"},
        {.name = "record", .kind = K::String, .usage = "Record the traffic with the sensors to a file", .category = "USB"},
        {.name = "ft4222",
         .kind = K::Bool,
         .usage = "Try to communicate over the first available FT4222 adapter",
         .category = "FT4222",
         .visibility = V::Hidden,
         .showDefault = false},
        {.name = "ft4222-desc",
         .kind = K::String,
         .defaultValue = "FT4222 A",
         .usage = "Description of the FT4222 adapter (implies --ft4222)",
         .category = "FT4222",
         .visibility = V::Hidden},
        {.name = "ft4222-serial",
         .kind = K::String,
         .usage = "Serial of the FT4222 adapter (implies --ft4222)",
         .category = "FT4222",
         .visibility = V::Hidden},
        {.name = "ft4222-loc",
         .kind = K::Uint,
         .defaultValue = "0",
         .usage = "Location of the FT4222 adapter (implies --ft4222)",
         .category = "FT4222",
         .visibility = V::Hidden},
        {.name = "ft4222-speed",
         .kind = K::Int,
         .defaultValue = "100",
         .usage = "I2C speed in kbps",
         .category = "FT4222",
         .visibility = V::Hidden},
    };
}

// Sub-commands of config: a read and a write for each of the two configurations. Both writes take
// one password for unlocking and locking, or separate unlock and lock values. The calibration
// commands add key files: reading can verify with a private or a public key, while writing takes
// only the private key, because it signs. startRecording passes the arguments through
// link::withoutPasswords before they go into a recording, so check that function when a password
// option is added or renamed here.
std::vector<CommandSpec> configCommands() {
    // The member order for commands is name, aliases, usage, argsUsage, description, visibility,
    // options, commands, and the compiler holds every entry to it. Each argsUsage in these tables
    // starts with a space; keep that in new entries. Short aliases are unique within one level but
    // not across levels: "i" is input here and interval in the value command, and "s" is serial
    // among the global options but sensor in the values command.
    return {
        {.name = "read-user",
         .aliases = {"ru"},
         .usage = "Read out user config",
         .options =
             {
                 {.name = "password",
                  .aliases = {"pw"},
                  .kind = K::String,
                  .usage = "Password to unlock the user-configuration (v0.7 firmware only)"},
                 {.name = "output",
                  .aliases = {"o"},
                  .kind = K::Path,
                  .usage = "Write user-configuration to given file `path`"},
             }},
        {.name = "write-user",
         .aliases = {"wu"},
         .usage = "Write down user config",
         .argsUsage = " [json-file]",
         .description = "The user configuration can be passed by file or through stdin. The format must be json.",
         .options =
             {
                 {.name = "password",
                  .aliases = {"pw"},
                  .kind = K::String,
                  .usage = "Password to unlock and lock the user-configuration"},
                 {.name = "unlock", .kind = K::String, .usage = "Password to unlock the user-configuration"},
                 {.name = "lock", .kind = K::String, .usage = "Password to lock the user-configuration"},
                 {.name = "input",
                  .aliases = {"i"},
                  .kind = K::Path,
                  .usage = "Read user-configuration from given file `path`"},
                 {.name = "force", .kind = K::Bool, .defaultValue = "false", .usage = "Force writing configuration"},
             }},
        {.name = "read-calibration",
         .aliases = {"rc"},
         .usage = "Read out calibration config",
         .options =
             {
                 {.name = "output",
                  .aliases = {"o"},
                  .kind = K::Path,
                  .usage = "Write calibration-configuration to given file `path`"},
                 {.name = "private-key",
                  .aliases = {"priv"},
                  .kind = K::Path,
                  .usage = "Private key, to verify the configuration"},
                 {.name = "public-key",
                  .aliases = {"pub"},
                  .kind = K::Path,
                  .usage = "Public key, to verify the configuration"},
             }},
        {.name = "write-calibration",
         .aliases = {"wc"},
         .usage = "Write down calibration config",
         .argsUsage = " [json-file]",
         .description =
             "The calibration configuration can be passed by file or through stdin. The format must be json.",
         .options =
             {
                 {.name = "password",
                  .aliases = {"pw"},
                  .kind = K::String,
                  .usage = "Password to unlock and lock the calibration-configuration"},
                 {.name = "unlock", .kind = K::String, .usage = "Password to unlock the calibration-configuration"},
                 {.name = "lock", .kind = K::String, .usage = "Password to lock the calibration-configuration"},
                 {.name = "input",
                  .aliases = {"i"},
                  .kind = K::Path,
                  .usage = "Read calibration-configuration from given file `path`"},
                 {.name = "private-key",
                  .aliases = {"priv"},
                  .kind = K::Path,
                  .usage = "Private key, to sign the configuration"},
                 {.name = "force", .kind = K::Bool, .defaultValue = "false", .usage = "Force writing configuration"},
             }},
    };
}

// Sub-commands of firmware. The bootloader command and the force option of upgrade are marked
// Internal, the kind of entry that run() keeps out of help unless "--internal" is typed. An entry
// without a visibility, such as check, takes the default of CommandSpec.
std::vector<CommandSpec> firmwareCommands() {
    // "force" has its own meaning in each table: here it skips the comparison of version numbers,
    // in the config commands it forces the writing of a configuration, and in signature create it
    // overwrites files. Only the last has the short alias "f", so "-f" cannot be assumed
    // elsewhere.
    return {
        {.name = "check", .usage = "Check if a firmware upgrade is available"},
        {.name = "upgrade",
         .usage = "Perform a firmware upgrade",
         .options = {{.name = "force",
                      .kind = K::Bool,
                      .usage = "do not compare version numbers",
                      .visibility = V::Internal,
                      .showDefault = false}}},
        {.name = "bootloader", .usage = "Enter bootloader mode", .visibility = V::Internal},
    };
}

// A group with a single command. Because its command list is not empty, "signature" typed alone
// makes execute print the help of the group and return without looking for a handler; only
// "signature create" goes on to one.
std::vector<CommandSpec> signatureCommands() {
    // The description holds a line break inside the string, and its neighbouring literals are
    // joined by the compiler with nothing between them, so each piece must carry its own space at
    // the seam.
    return {
        {.name = "create",
         .aliases = {"c"},
         .usage = "Create a key-pair (private and public key) to sign (PEM format)",
         .argsUsage = " [path|name]",
         .description = "Use either an existing directory as argument or a filename (with or without extension) in an "
                        "existing directory.\nThr default filename is 'orva-sign-key[.pub].pem', 'pem' is the default "
                        "extension.",
         .options = {{.name = "force",
                      .aliases = {"f"},
                      .kind = K::Bool,
                      .defaultValue = "false",
                      .usage = "Overwrite existing files"}}},
    };
}

// `program`: the name the help texts use for the program.
std::vector<CommandSpec> topCommands(const std::string& program) {
    // An entry with commands is a group, here config, firmware and signature, and typed alone it
    // shows its help. Every other entry needs a handler registered under its path, or execute ends
    // with "is not available in this build" and status 1; adding a line here is therefore only
    // half of a new command. `program` goes only into the completion text: for "orva-sim" it reads
    // 'source <(orva-sim completion --bash)'. Adjacent literals there are joined before any + is
    // applied, so each + has a std::string on one side.
    return {
        {.name = "discover",
         .usage = "Send discover command to the first available device",
         .visibility = V::Internal},
        {.name = "ft4222", .usage = "List available ft4222 adapters", .visibility = V::Internal},
        {.name = "reset",
         .usage = "Send reset command",
         .options = {{.name = "code", .aliases = {"c"}, .kind = K::Uint, .defaultValue = "10", .usage = "Reset code"}}},
        {.name = "list",
         .usage = "List attached orva sensors",
         .options =
             {
                 {.name = "extended",
                  .aliases = {"e"},
                  .kind = K::Bool,
                  .defaultValue = "false",
                  .usage = "Opens the device to get more information"},
                 formatOption(),
             }},
        {.name = "info",
         .usage = "Show information about a orva sensors",
         .options =
             {
                 {.name = "no-usb", .kind = K::Bool, .defaultValue = "false", .usage = "omit usb information"},
                 formatOption(),
             }},
        {.name = "doctor",
         .usage = "Tell why a sensor is not found or cannot be used, and what to do",
         .description = "Looks at every sensor on the USB bus and every hidraw node of the sensors: whether this user "
                        "can open it and why not, the udev rules, ports where a device did not come up, whether each "
                        "sensor answers, is in its bootloader or runs outdated firmware. It changes nothing. Exit "
                        "status 0 when every sensor found is usable, 1 when something needs your action.",
         .options =
             {
                 formatOption(),
                 {.name = "rules-dir",
                  .kind = K::StringSlice,
                  .usage = "udev rules folder to look in `path` (repeatable; default: the system's)"},
             }},
        {.name = "value",
         .usage = "Get current sensor value",
         .options =
             {
                 {.name = "count",
                  .aliases = {"c", "cnt"},
                  .kind = K::Int,
                  .defaultValue = "1",
                  .usage = "Count, use '-1' for forever"},
                 {.name = "interval",
                  .aliases = {"i", "every"},
                  .kind = K::Duration,
                  .defaultValue = "1s",
                  .usage = "Get sensor value every x second"},
                 formatOption(),
                 {.name = "avg",
                  .kind = K::Bool,
                  .usage = "Calculate (and output only) the average over the values",
                  .showDefault = false},
                 {.name = "fast",
                  .kind = K::Bool,
                  .usage = "Enable fast mode (if supported by the sensor), output format is always json",
                  .showDefault = false},
                 {.name = "raw", .kind = K::Bool, .usage = "Raw mode", .showDefault = false},
                 {.name = "ct",
                  .aliases = {"delay"},
                  .kind = K::Duration,
                  .defaultValue = "1s",
                  .usage = "Conversion time (only with --raw)"},
                 {.name = "quiet",
                  .aliases = {"q"},
                  .kind = K::Bool,
                  .usage = "Hide name/symbol/unit/fmt fields",
                  .showDefault = false},
             }},
        {.name = "values",
         .usage = "Get values from multiple sensors in a given interval (default: 1s) or in 'fast mode' (if supported "
                  "by the sensor)",
         .options =
             {
                 {.name = "sensor",
                  .aliases = {"s"},
                  .kind = K::StringSlice,
                  .usage = "List of sensors, either by serial number or path. The interval value can be specified by "
                           "+DURATION, like '720052+10s'. To activate 'fast mode', use '+F' or '+f'"},
                 {.name = "all",
                  .aliases = {"a"},
                  .kind = K::Bool,
                  .usage = "Use all available sensors",
                  .showDefault = false},
                 {.name = "quiet",
                  .aliases = {"q"},
                  .kind = K::Bool,
                  .usage = "Hide name/symbol/unit/fmt fields",
                  .showDefault = false},
                 {.name = "mqtt",
                  .kind = K::String,
                  .usage = "Publish the readings to the MQTT broker at `URL`: mqtt://[user@]host[:port][/topic-prefix], "
                           "or mqtts://... with TLS",
                  .category = "MQTT"},
                 {.name = "mqtt-password-file",
                  .kind = K::Path,
                  .usage = "Read the broker password from `FILE` (else from ORVA_MQTT_PASSWORD)",
                  .category = "MQTT"},
                 {.name = "mqtt-ca-file",
                  .kind = K::Path,
                  .usage = "Verify the broker's certificate against the CAs in `FILE` instead of the system's",
                  .category = "MQTT"},
                 {.name = "mqtt-cert",
                  .kind = K::Path,
                  .usage = "Client certificate `FILE` (PEM) for the broker",
                  .category = "MQTT"},
                 {.name = "mqtt-key",
                  .kind = K::Path,
                  .usage = "Private key `FILE` (PEM, without passphrase) of the client certificate",
                  .category = "MQTT"},
                 {.name = "mqtt-host-id",
                  .kind = K::String,
                  .usage = "This host's `NAME` in the topics and the client id",
                  .category = "MQTT",
                  .defaultText = "the host name"},
                 {.name = "mqtt-queue",
                  .kind = K::Uint,
                  .defaultValue = "400000",
                  .usage = "Readings kept while the broker cannot be reached; beyond, the oldest are given up",
                  .category = "MQTT"},
                 {.name = "mqtt-discovery",
                  .kind = K::String,
                  .usage = "Announce every channel to Home Assistant with retained configs under the discovery "
                           "topic `PREFIX`",
                  .category = "MQTT",
                  .defaultText = "homeassistant when given alone",
                  .implicitValue = "homeassistant"},
                 {.name = "mqtt-discovery-remove",
                  .kind = K::Bool,
                  .usage = "Take the discovery configs of the sensors found away again (empty retained messages "
                           "under the --mqtt-discovery prefix)",
                  .category = "MQTT",
                  .showDefault = false},
                 {.name = "no-stdout",
                  .kind = K::Bool,
                  .usage = "Print no readings on standard output (with --mqtt)",
                  .category = "MQTT",
                  .showDefault = false},
             }},
        {.name = "evbuf",
         .usage = "Dump the sensors event buffer",
         .visibility = V::Internal,
         .options =
             {
                 {.name = "reverse",
                  .aliases = {"r"},
                  .kind = K::Bool,
                  .defaultValue = "false",
                  .usage = "Reverse the list"},
                 formatOption(),
             }},
        {.name = "config", .usage = "Read/write user and calibration configuration", .commands = configCommands()},
        {.name = "firmware", .usage = "Firmware related operations", .commands = firmwareCommands()},
        {.name = "signature", .usage = "Digital signature related commands", .commands = signatureCommands()},
        {.name = "completion",
         .usage = "Generate completion stript",
         .description =
             "Bash: either run 'source <(" + program + " completion --bash)' to enable it for the current shell, "
             "place that command into your .bashrc to enable it persistently or call '" + program +
             " completion --bash >> /etc/bash_completion.d/" + program + "' and restart your shell to enable it "
             "persistently and globally\nZSH: either run 'source <(" + program + " completion --zsh)' to enable it "
             "for the current shell or place that command into your .zshrc to enable it persistently.",
         .options =
             {
                 {.name = "bash", .kind = K::Bool, .usage = "Bash", .showDefault = false},
                 {.name = "powershell", .kind = K::Bool, .usage = "Powershell", .showDefault = false},
                 {.name = "zsh", .kind = K::Bool, .usage = "ZSH", .showDefault = false},
             }},
        {.name = "udev",
         .usage = "Outputs a udev rule to make the sensor available for ordinary user",
         .description = "Create new rules file (e.g. '99-tarnik-orva.rules') in '/etc/udev/rules.d/' with the output "
                        "of this command as content. Reconnect the sensor to activate the rule. The second line gives "
                        "the same access to the sensor's hidraw device node, through which the program talks to it.",
         .visibility = V::Hidden},
    };
}

}  // namespace

// Gives the whole tree for a program name, building it on the first request and handing out the
// same object afterwards. The name is copied, so the caller's view need not outlive the call.
// Callers get a const reference and must not expect to adjust the tree for one run; whatever
// varies from run to run, such as hiding internal entries, has to be kept outside it.
const CommandSpec& commandTree(std::string_view program) {
    // One tree per program name, made on first use and kept for the process.
    static std::mutex lock;
    // A std::map never moves its nodes, so references handed out earlier stay valid when another
    // name is added; a container that relocates its elements would leave them dangling. The
    // transparent std::less<> lets find take the string_view directly, without building a
    // std::string for each lookup.
    static std::map<std::string, const CommandSpec, std::less<>> trees;
    // Held over both the search and the insertion, so two threads asking for a new name at once
    // cannot change the map together. The tables are also built under this lock, and std::mutex is
    // not recursive: a table function that called commandTree would deadlock.
    std::lock_guard guard(lock);
    auto it = trees.find(program);
    // Asking for "orva-cmd" twice builds once: the first call misses and fills the map, the second
    // finds the entry and skips this block. Asking for "orva-sim" then builds a second, complete
    // tree, since the name is woven into its texts.
    if (it == trees.end()) {
        // One owned copy serves as the map key, as the name of the root and as the name in the
        // help texts, so the three cannot differ.
        const std::string name(program);
        // The tree is complete before emplace is entered, so an exception while building it leaves
        // the map as it was and the next call tries again. emplace returns an iterator and a flag;
        // the flag can be ignored, because the search under the same lock has just shown that the
        // name is new.
        it = trees
                 .emplace(name, CommandSpec{
                                    .name = name,
                                    .usage = "Tarnik Sondrix",
                                    .options = globalOptions(),
                                    .commands = topCommands(name),
                                })
                 .first;
    }
    // The lock is released on return, yet the reference can be read from several threads: the
    // entry is const and is never erased. It ends only with the static map at process exit.
    return it->second;
}

}  // namespace orva::cli
