/*
 * Maps an error number to its fixed message text and builds the full text of an error by appending
 * detail lines. The table is indexed by number, so an entry's position is its number: numbers 15
 * and 36 hold empty strings only to keep later entries in place, and inserting or removing an
 * entry would shift every message after it. Each message is kept word for word with its own line
 * breaks and trailing blank lines, which shape how the text looks once details are added. Numbers
 * outside the table give an empty text rather than failing, so a caller never has to check a
 * number before asking for its message.
 */
#include "engine/error_messages.hpp"

#include <array>

namespace bc {
namespace {

// The numbered messages, word for word; numbers 15 and 36 have none.
constexpr std::array<const char*, kErrorMessageCount> kMessages = {
    "No Error", // 0
    "Windows Disk Performance Counters are disabled.\n\nThis will prevent Brindlecove from "
    "optimising copies.\n\nThe option to use Performance Counters has been disabled.", // 1
    "Windows System Performance Monitoring is disabled.\n\nThis will prevent Brindlecove from "
    "optimising copies.\n\nThe option to use Performance Counters has been disabled.", // 2
    "Connection to network location with username and password failed.\n\nCheck username, "
    "password, network, power, etc.\n\n", // 3
    "Brindlecove is not running in an account with Administrator\nrights.\n\nIt may not be able to "
    "backup all files.", // 4
    "Brindlecove can not enable a needed privilege.\n\nDirectory change notifications may not work "
    "as intended due to\n insufficient access rights/process privileges. Running as "
    "an\nAdministrator user is suggested.",                                               // 5
    "No path to a Backup-From location has been set\n\nMonitor and Sync can not be run.", // 6
    "No path to a Backup-To location has been set\n\nMonitor and Sync can not be run.",   // 7
    "VSS Support is only available on Windows\nXP or later.",                             // 8
    "The backup-from path is not on an NTFS disk.\n\nThe VSS option is selected, but VSS can only "
    "be used for\nbackup of NTFS disks.\n\nThe VSS option has been therefore been disabled.\n\n", // 9
    "The backup-from location has not been set.\n\nPlease fill out this location or delete this "
    "Backup Set.", // 10
    "The backup-to location has not been set.\n\nPlease fill out this location or delete this "
    "Backup Set.", // 11
    "When the backup location needs a username and password,\na non-blank username must be "
    "supplied.", // 12
    "When the backup location needs a username and password\na non-blank password must be "
    "supplied.", // 13
    "The maximum number of backup sets has been reached.\n\nAdding another is not possible.\n", // 14
    "", // 15
    "The backup-from (source) path does not seem to be valid.\n\nPlease use a drive on this "
    "machine, or a network location\nNote that using network drives or locations as the "
    "source\nmay be less reliable.", // 16
    "Network resource is already connected to windows -\npossibly to a drive letter.\n\nTesting "
    "the connection to the network resource using the\nusername/password would cause the existing "
    "connection to\nbecome disconnected, possibly removing a drive letter you\nalready have linked "
    "to this network resource.\n\nConsequently the test has not been performed.", // 17
    "The destination location you have chosen is not a writable\nfile system. This means you "
    "either have no access to it, or\nthat it does not exist.\n\nThis may be caused by:\n - Using "
    "a laptop away from its networked backup device\n - an error in the entry of the backup "
    "network location\n - no power on the backup device\n - backup device not connected to your "
    "computer\n - backup device has incorrect username and password\n\n", // 18
    "The location you have chosen overlaps another location\nthat has already been "
    "entered.\n\nOverlapped locations can lead to unpredictable results.\n\nIs this what you "
    "really want to do?\n\n", // 19
    "Can't open English version of performance counters table.\n\nThis most likely indicates that "
    "performance counters are\nnot properly loaded or configured.\n\nThe option to use Performance "
    "Counters has been disabled.", // 20
    "Performance counters table has wrong type in registry!\nThe option to use Performance "
    "Counters has been disabled.", // 21
    "Could not locate English performance object name.\nThis indicates a serious problem with your "
    "registry.\n\nPerformance counter optimisation is being disabled.", // 22
    "Could not lookup native language performance object name\n\nPerformance counter optimisation "
    "has been disabled.", // 23
    "Could not locate English performance counter name\nThis indicates a serious problem with your "
    "registry.\n\nPerformance counter optimisation is being disabled.", // 24
    "Could not locate native language performance counter name\nThis indicates a serious problem "
    "with your registry.\n\nPerformance counter optimisation is being disabled.", // 25
    "Opening Performance Query failed in PdhOpenQuery\n\nPerformance counter optimisation is being "
    "disabled.",                                                                               // 26
    "Adding Performance Counter Failed.\nPerformance counter optimisation is being disabled.", // 27
    "Could not initalise COM/OLE. Access to VSS and the ability\nto copy open files is not "
    "available.", // 28
    "Could not setup COM/OLE security. Access to VSS and the ability\nto copy open files is not "
    "available.", // 29
    "Could not make a COM instance of the BC VSS Server Helper.\n\nAccess to VSS and the ability "
    "to copy open files is not available.", // 30
    "Windows Volume Shadow Service did not initialise properly.\n\nUsing Volume Shadow has been "
    "disabled. Please check the\nhelp and log file for more information.", // 31
    "Starting a VSS Batch failed - VSS has been disabled.",                // 32
    "The Source and Destination locates share the same drive\nletter, or overlap each "
    "other.\n\nThis is a poor backup strategy which may be unreliable or\nprone to catastrophic "
    "data loss.",                                                                            // 33
    "Creating / Appending the log file failed. Perhaps you are\nrunning as a limited user?", // 34
    "A Source Location does not exist.\n\nThis location existed when Brindlecove Backup was set "
    "up,\nso if it is now gone, then this location has probably been\ndeleted.\n\nIt may also be "
    "that this location is on a remote machine,\nand that machine is not switched on or has been "
    "disconnected.\n\nManual backup is not possible until this is corrected.\nAutomatic schedule "
    "sync will continue, and skip the source\nlocations that do not exist.\n\nThis should be "
    "corrected as soon as possible.\n\nThe affected location is:", // 35
    "",                                                            // 36
    "The destination location for a backup set is filled to\nmore than the warning limit defined "
    "in the setup.\n\nThis warning message means that your destination may\nsoon be full.\n\nWhen "
    "a destination is full it is not be possible to\nbackup to it until some space is made "
    "available -\nusually by cleanup or deleting files.\n\nThis is probably a good time to check "
    "your destination\nand try to release some space on it.", // 37
    "You have selected to backup a drive letter that is attached\nto a remote PC. Doing this using "
    "a drive letter can be unreliable.\n\nIt is much more reliable to convert this into a full "
    "path direct\nto the machine you want to back up. Brindlecove Backup can do this\nfor "
    "you.\n\nLet Brindlecove change your source location?\n\n", // 38
    "Using a remote (network) drive as the backup source can sometimes\nbe unreliable. Some NAS "
    "drives will not work properly for watching\nfor changes on the source location.\n\nYou also "
    "need to ensure that the remote machine is connected and\nswitched on when you use Brindlecove "
    "Backup to pull files from it.",                                        // 39
    "No backup sets are enabled.\n\nBrindlecove Backup has nothing to do.", // 40
};

} // namespace

// Both ends are checked: number 0 gives "No Error", while any negative number or one at or above
// kErrorMessageCount gives an empty string. The pointer returned is to a string literal, so it
// stays valid for the whole program and callers may keep it without copying.
const char* ErrorMessageText(int number) {
    // The cast to an index happens only after the range check, so a negative number can never turn
    // into a huge unsigned index.
    return number >= 0 && number < kErrorMessageCount ? kMessages[static_cast<std::size_t>(number)]
                                                      : "";
}

// Starts from the numbered text and adds each detail as its own line, in the given order; with no
// details the result is the message alone. For example number 35, whose text ends with "The
// affected location is:", and the details {"D:\Data"} give that text, then a newline, then D:\Data
// as the last line.
std::string ComposeErrorText(int number, const std::vector<std::string>& details) {
    std::string text = ErrorMessageText(number);
    // Nothing but one newline separates a detail from the message, so a message that already ends
    // in "\n\n", such as 18, leaves two blank lines above its first detail.
    for (const std::string& line : details) {
        // The newline goes before each detail rather than after it, so the text never ends with a
        // stray newline unless the last detail itself does.
        text += "\n";
        text += line;
    }
    // An unknown number with details gives text that starts with a newline: number -1 with the
    // details {"a", "b"} gives "\na\nb", and with no details it gives an empty string.
    return text;
}

} // namespace bc
