#pragma once

#include <ZentarikLib/DataList.h>

#include <string>

namespace Zentarik
{

/// What an algorithm was created as: the descriptor id, its display name and the data it was created for.
struct FactoryInfo
{
    std::string id;
    std::string name;
    DataList data;
};

} // namespace Zentarik
