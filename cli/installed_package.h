// Windows: whether Nelvik was installed by its Windows Installer package
// (Nelvik.msi or Nelvik-x64.msi). Such an install is the package's to take
// away: nelvik uninstall removing its keys would leave the product listed in
// the installed programs with the add-in silently gone.
#pragma once

#include <optional>
#include <string>

namespace nelvik::cli {

// The upgrade codes of the two packages (installer/Nelvik.wxs and
// installer/Nelvik-x64.wxs), which every version of each keeps.
inline constexpr const char* kPackageUpgradeCodes[] = {
    "{0010315F-9383-4294-A4C9-C46061BF2882}",  // Nelvik.msi
    "{B67E11DE-6571-446E-893B-72281CECE69E}",  // Nelvik-x64.msi
};

// The product code ("{...}") of an installed package of either kind, as
// Windows Installer knows it for this user or the machine; nothing when
// there is none.
std::optional<std::string> InstalledPackage();

}  // namespace nelvik::cli
