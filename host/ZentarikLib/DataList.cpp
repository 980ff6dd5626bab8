/*
 * Fills a list of shared items through add, which keeps null out.
 */
#include <ZentarikLib/DataList.h>

namespace Zentarik
{

DataList::DataList(std::initializer_list<Item> items)
{
    for (const Item& item : items)
        add(item);
}

void DataList::add(Item item)
{
    if (item)
        m_items.push_back(std::move(item));
}

} // namespace Zentarik
