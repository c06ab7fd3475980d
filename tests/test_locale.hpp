// Runs a test under a Turkish process locale (and ICU default locale), whose case rules differ
// from the root ones: under it, towlower maps 'I' to dotless 'ı'. The locale is built into the
// build tree and found through LOCPATH (see tests/CMakeLists.txt).
#pragma once

#include <unicode/uloc.h>

#include <clocale>
#include <cwctype>
#include <string>

namespace remote {

class TurkishLocale {
  public:
    TurkishLocale() {
        const char* current = std::setlocale(LC_ALL, nullptr);
        previous_ = current ? current : "C";
        previous_icu_ = uloc_getDefault();
        if (!std::setlocale(LC_ALL, "tr_TR.UTF-8")) {
            problem_ = "the tr_TR.UTF-8 locale is not available (LOCPATH unset or not built)";
            return;
        }
        if (std::towlower(L'I') != L'\u0131') {
            problem_ = "tr_TR.UTF-8 is set but does not apply Turkish case rules";
            return;
        }
        UErrorCode status = U_ZERO_ERROR;
        uloc_setDefault("tr_TR", &status);
        if (U_FAILURE(status)) {
            problem_ = "ICU refused tr_TR as its default locale";
            return;
        }
        active_ = true;
    }
    ~TurkishLocale() {
        std::setlocale(LC_ALL, previous_.c_str());
        UErrorCode status = U_ZERO_ERROR;
        uloc_setDefault(previous_icu_.c_str(), &status);
    }
    TurkishLocale(const TurkishLocale&) = delete;
    TurkishLocale& operator=(const TurkishLocale&) = delete;

    bool active() const { return active_; }
    const std::string& problem() const { return problem_; }

  private:
    std::string previous_;
    std::string previous_icu_;
    std::string problem_;
    bool active_ = false;
};

}  // namespace remote
