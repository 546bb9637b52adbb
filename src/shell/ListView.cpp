#include "shell/ListView.h"

#include "audit/TrafficList.h"
#include "shell/TrafficModel.h"

#include <QHeaderView>
#include <QStyle>

#include <algorithm>
#include <limits>

namespace vs {

ListView::ListView(TrafficList& list, QWidget* parent)
    : QTreeView(parent)
    , m_model(new TrafficModel(list, this))
{
    setObjectName(QStringLiteral("trafficList"));
    setModel(m_model);
    setRootIsDecorated(false);
    setItemsExpandable(false);
    setUniformRowHeights(true);
    setAllColumnsShowFocus(true);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setTextElideMode(Qt::ElideRight);
    setIconSize(QSize(16, 16));
    setIndentation(0);

    QHeaderView* h = header();
    h->setStretchLastSection(true);
    h->setSectionsMovable(false);
    h->setMinimumSectionSize(16);
    // The widths were made for a small 8-point font: they are the least a
    // column gets; its heading and what it shows widen it at any font.
    for (int c = 0; c < TrafficList::kColumns; ++c) {
        h->setSectionResizeMode(c, QHeaderView::Interactive);
        h->resizeSection(c, std::max(TrafficColumnWidth(c), h->sectionSizeHint(c)));
    }
    // The time is the one column whose content is known before any row.
    h->resizeSection(1, std::max(h->sectionSize(1), CellWidth(QStringLiteral("00:00:00"))));
    FitRows(0, m_model->rowCount() - 1);

    connect(m_model, &QAbstractItemModel::rowsInserted, this, [this](const QModelIndex&, int first, int last) {
        FitRows(first, last);
        scrollTo(m_model->index(last, 0));
    });
}

int ListView::CellWidth(const QString& text) const
{
    const int margin = style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, this) + 1;
    return fontMetrics().horizontalAdvance(text) + 2 * margin + 4;
}

void ListView::FitRows(int first, int last)
{
    QHeaderView* h = header();
    // The last column stretches; a URL widens its column up to a bound, the
    // rest of it is in the tooltip.
    for (int c = 1; c + 1 < TrafficList::kColumns; ++c) {
        const int bound = c == TrafficList::kColumns - 2 ? kUrlWidthBound : std::numeric_limits<int>::max();
        int width = h->sectionSize(c);
        for (int r = std::max(first, 0); r <= last; ++r) {
            width = std::max(width, std::min(bound, CellWidth(m_model->index(r, c).data().toString())));
        }
        if (width > h->sectionSize(c))
            h->resizeSection(c, width);
    }
}

} // namespace vs
