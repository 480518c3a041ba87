/*
 * Pairs the list of engines with their identifiers; `fromRaw` searches the list, so an engine left
 * out of it could be written by `rawValue` but not decoded again.
 */
#include "records/DictationModel.h"

#include <array>

template <> std::span<const DictationModel> allCases<DictationModel>()
{
    using enum DictationModel;
    static constexpr std::array cases{hosted, qwen, largeV3, turbo};
    return cases;
}

QString rawValue(DictationModel model)
{
    switch (model) {
    case DictationModel::hosted:
        return QStringLiteral("ondrel");
    case DictationModel::qwen:
        return QStringLiteral("qwen3-asr-1.7b");
    case DictationModel::largeV3:
        return QStringLiteral("whisper-large-v3");
    case DictationModel::turbo:
        return QStringLiteral("whisper-large-v3-turbo");
    }
    // Each declared engine has returned by now; arriving here is undefined behaviour.
    Q_UNREACHABLE();
}
