#include <windows.h>
// (msi.h takes its types from windows.h)
#include <msi.h>

#include "cli/installed_package.h"

namespace nelvik::cli {

std::optional<std::string> InstalledPackage() {
  for (const char* upgrade_code : kPackageUpgradeCodes) {
    char product[39] = {};
    // Index 0: the packages replace each other, so one is installed at most.
    if (MsiEnumRelatedProductsA(upgrade_code, 0, 0, product) == ERROR_SUCCESS) return product;
  }
  return std::nullopt;
}

}  // namespace nelvik::cli
