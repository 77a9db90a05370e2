// orva-man: writes the manual page of orva-cmd or orva-sim to standard output.
// Run at build time, so the installed page always lists the commands and
// options of the program it is installed with.
#include <cstdio>
#include <string>
#include <string_view>

#include "build_stamp.h"
#include "cli/manpage.h"
#include "cli/version.h"

namespace {

using orva::cli::ManPage;

// What both programs share: the frame's exit statuses, NO_COLOR and sensor access.
ManPage commonPage(std::string program) {
    ManPage p;
    // The name is taken by value and moved into the page, so program must not be read after this
    // line.
    p.program = std::move(program);
    const std::string version = orva::cli::versionString();
    // Keeps what stands before the first space: "1.2.0 abc" would give "1.2.0". Without a space
    // find returns npos and the whole string stays.
    p.version = version.substr(0, version.find(' '));
    // Ten characters are the length of a date written YYYY-MM-DD, so the build time has to begin
    // with the date for this to cut off just the time of day.
    p.date = std::string(ORVA_BUILD_TIME).substr(0, 10);
    // This table is plain text and not derived from the commands, so a change to what an exit
    // status means has to be made here as well.
    p.exitStatus = {
        {"0", "Success, also for informational ends such as firmware that is already up to date."},
        {"1", "Failure, including a mistake on the command line."},
        {"2", "The sensor rejected a password, or a calibration signature does not verify."},
    };
    // simPage puts its own variables in front of these two, while cmdPage leaves the list as it
    // is.
    p.environment = {
        {"NO_COLOR", "When set to a non-empty value, JSON output is not coloured; --force-color colours it "
                     "again. Without it, colour is used when standard output is a terminal."},
        {"ORVA_MQTT_PASSWORD", "The MQTT broker's password for values --mqtt, when no --mqtt-password-file is "
                               "given. The password never goes on the command line, where the process list shows it."},
    };
    // A section is a title and a list of paragraphs. Neighbouring string literals join into one
    // paragraph and a comma starts the next, so this section has three; dropping a comma would
    // merge two paragraphs without a compile error. Both programs get this section.
    p.sections = {
        {"Publishing to an MQTT broker",
         {"values --mqtt URL publishes every reading to a broker as well: URL is "
          "mqtt://[user@]host[:port][/topic-prefix], or mqtts://... for TLS (default ports 1883 and 8883, default "
          "prefix orva). Each sensor's readings go to PREFIX/SERIAL/reading as the same JSON document as its line on "
          "standard output (QoS 1); PREFIX/SERIAL/status is online or offline (retained) as the sensor is served and "
          "lost; PREFIX/hosts/HOST/status is online while the program runs, and the broker's last will sets it "
          "offline when the program dies. HOST is the host name, or --mqtt-host-id. The client id is "
          "orva-HOST-PREFIX with a persistent session, so acknowledged-once messages survive a reconnect.",
          "While the broker cannot be reached, the readings are kept in memory in order (--mqtt-queue readings, "
          "by default ten minutes of 64 sensors at ten readings a second) and sent once it is back; when the queue "
          "overflows the oldest readings are given up, a warning says how many, and PREFIX/hosts/HOST/dropped "
          "(retained) counts them. A broker that refuses the credentials, or a certificate that does not verify, "
          "ends the run with exit status 1. On Ctrl-C the queued readings are sent (for at most five seconds), the "
          "statuses set offline and the connection closed.",
          "TLS verifies the broker's certificate and name against the system's certificate authorities or "
          "--mqtt-ca-file; --mqtt-cert and --mqtt-key give a client certificate. --mqtt-discovery announces each "
          "sensor channel to Home Assistant (retained configs under homeassistant/sensor/orva_SERIAL_CHANNEL/config, "
          "or PREFIX/sensor/... with --mqtt-discovery=PREFIX); --mqtt-discovery-remove takes them away again."}},
    };
    return p;
}

ManPage cmdPage() {
    // Starts from the shared page and adds to it. The sections already there must be kept, so the
    // ones below are inserted or appended rather than assigned.
    ManPage p = commonPage("orva-cmd");
    p.summary = "list, read, configure and upgrade Orva USB measuring sensors";
    // Two paragraphs, split at the comma after "bootloader.": what the program does, then where
    // its output goes and how the command line is ordered.
    p.description = {
        "orva-cmd is a console program for technicians and integrators who work with Orva USB measuring sensors. "
        "One run performs one command: list the attached sensors and where they hang in the USB hub tree, show a "
        "sensor's identity, read measured values (once, at an interval, averaged, raw or as a fast stream; from one "
        "sensor or from many as they are plugged in), read and write the password-protected user and calibration "
        "configuration (the calibration optionally signed with Ed25519 keys), check the firmware catalogue and "
        "upgrade a sensor through its bootloader.",
        "Results go to standard output as text, YAML or JSON; messages and diagnostics go to standard error. Global "
        "options stand before the command, a command's options after it. Without --path or --serial a command "
        "talks to the first attached sensor.",
    };
    // Goes in front of the shared broker section, since a reader needs access to a sensor before
    // publishing its readings matters.
    p.sections.insert(p.sections.begin(),
        {"Sensor access",
         {"On Linux the program talks to a sensor (USB vendor id 0483, product id a364) through its hidraw device "
          "node. The packaged udev rules file 70-orva-sensors.rules gives read and write access to the user logged "
          "in at the seat (uaccess) and to the members of the group plugdev, for services and remote logins. "
          "Reconnect a sensor after installing the rules."}});
    // Goes after the broker section, because it tells the reader to set the broker and relies on
    // the options explained there. The page's order is then sensor access, broker, service.
    p.sections.push_back(
        {"The orva-values service",
         {"The package's service orva-values.service, disabled until enabled, runs orva-cmd values with the "
          "arguments in /etc/default/orva-values (ORVA_VALUES_ARGS, and ORVA_MQTT_PASSWORD; the file is readable by "
          "root only) as a system user of its own in the group plugdev, with the system read-only to it and only "
          "the hidraw devices open: set the broker there, then run systemctl enable --now orva-values. "
          "journalctl -u orva-values shows its messages."}});
    p.seeAlso = {"orva-sim(1)", "udev(7)", "mosquitto(8)", "systemd.exec(5)"};
    return p;
}

ManPage simPage() {
    // Takes the shared page and adds no sections, so the hidraw access rules and the system
    // service, which concern the real program, do not appear in this one.
    ManPage p = commonPage("orva-sim");
    p.summary = "orva-cmd on simulated Orva sensors";
    p.description = {
        "orva-sim is orva-cmd wired to simulated sensors on a virtual USB bus instead of the machine's HID devices, "
        "for integrators who develop and test against Orva sensors without hardware. The simulated sensor is a model "
        "of the sensor firmware: it answers from its own state, measures with its own timing, streams in fast mode, "
        "keeps an event buffer and restarts when it is reset. Every command and option below works as with orva-cmd.",
        "Without a scenario two sensors are attached: 100234, an Orva Climate 3 at /dev/hidraw3, and 100517, an Orva "
        "Vibe 4 with fast mode at /dev/hidraw4.",
    };
    // Inserting the list at the beginning keeps its own order: the four simulator variables come
    // first, followed by NO_COLOR and ORVA_MQTT_PASSWORD from commonPage.
    p.environment.insert(
        p.environment.begin(),
        {
            {"ORVA_SIM_SCENARIO", "JSON scenario file that sets the sensors and a timeline of plug, unplug and "
                                  "fault events (its format is described in the README.md that comes with "
                                  "orva-sim). A file that cannot be read or does not follow the "
                                  "format ends orva-sim with a message naming the place, and exit status 1."},
            {"ORVA_SIM_STATE", "Directory of the sensors' non-volatile state. Default $XDG_STATE_HOME/orva-sim, else ~/.local/state/orva-sim."},
            {"ORVA_SIM_REPORT", "File that receives, when orva-sim ends, one JSON line per sensor with its "
                                "fast-mode sample counts."},
            {"ORVA_SIM_CPU_REPORT", "File that receives, when orva-sim ends, the processor time the simulation "
                                    "itself took (for measuring the program's share apart)."},
        });
    p.seeAlso = {"orva-cmd(1)"};
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    // With no argument or more than one the name stays empty, matches neither program and ends in
    // the usage message. The view points into argv, which lasts as long as main.
    const std::string_view program = argc == 2 ? argv[1] : "";
    ManPage page;
    if (program == "orva-cmd") page = cmdPage();
    else if (program == "orva-sim") page = simPage();
    else {
        // Nothing has gone to standard output at this point, and status 2 tells a wrong call from
        // a failed write, which gives 1.
        std::fputs("usage: orva-man orva-cmd|orva-sim\n", stderr);
        return 2;
    }
    // The same name picks the command tree and the hand-written page, so the two halves describe
    // one program: the tree supplies commands and options, the page the text around them.
    const std::string text = orva::cli::renderManPage(orva::cli::commandTree(program), page);
    // fwrite may only fill the stream's buffer, so a full disk can show up as late as the flush.
    // Status 0 therefore needs both the full count and a successful flush; otherwise a build could
    // go on with a truncated page.
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0 ? 0 : 1;
}
