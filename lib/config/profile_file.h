#pragma once
// The profile file: every setting of one profile in an XML file of its own,
// dir_config + "/" + id + ".xml", written by the configurator and read by the
// configurator, the monitor and the service. Passwords are stored scrambled
// (scramble.h).

#include <cstdint>
#include <functional>
#include <string>

#include "qm_model.h"

// Writes the file of profiles[index] from its settings, after the reserve
// copy of the existing file ("~"). Every failure is a thrown QmErr.
void write_profile_file(QmContext* context, int32_t index);

// Reads the file of profiles[index] into its settings: overwrites every
// stored member and appends the list entries. Every failure is a thrown
// QmErr; what was read before it stays.
void read_profile_file(QmContext* context, int32_t index);

// Every folder path of the settings, with the name of its field as the
// profile file stores it: element, attribute, and the place of a list entry
// ("log/catalog", "actions/record[2]/copy/catalog_to",
// "fs_allow/allow[1]/fs_queue/queue[2]/out_dir"); of an action only the part
// its type names. Empty paths too.
void profile_folders(const QmConfig& c,
                     const std::function<void(const std::string& field, const std::string& path)>& visit);
