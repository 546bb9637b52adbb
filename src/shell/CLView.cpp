/*
 * Shows the rows ListRows gives for the tree's selected node and turns keys and clicks into
 * actions on the tree and the database's current node. Each row carries its node as a raw pointer,
 * which RowNode passes through the tree's Live before handing it on. Refill rebuilds the rows
 * under m_filling, so a rebuild does not move the current node. Moves up or down go through the
 * tree and end in the descended signal.
 */
#include "shell/CLView.h"

#include "access/ItemTreeModel.h"
#include "shell/CTree.h"
#include "shell/ShellResources.h"

#include <QHeaderView>
#include <QKeyEvent>

namespace vs {

namespace {
constexpr int kNodeRole = Qt::UserRole + 1;
}

CLView::CLView(AccessDatabase& db, CTree& tree, QWidget* parent)
    : QTreeWidget(parent)
    , m_db(db)
    , m_tree(tree)
{
    setObjectName(QStringLiteral("itemList"));
    setRootIsDecorated(false);
    setItemsExpandable(false);
    setUniformRowHeights(true);
    setIconSize(QSize(16, 16));
    setSelectionMode(QAbstractItemView::SingleSelection);
    setContextMenuPolicy(Qt::CustomContextMenu);
    setHeaderLabels({tr("Name"), tr("Type"), tr("IP-Address"), tr("Computer name")});
    static const int kWidths[4] = {180, 80, 100, 140};
    for (int i = 0; i < 4; ++i)
        header()->resizeSection(i, kWidths[i]);
    header()->setStretchLastSection(true);
    connect(this, &QTreeWidget::itemSelectionChanged, this, [this] {
        if (m_filling)
            return;
        // With no selected row the current node stays, but the signal still goes out.
        if (CTreeNode* n = SelectedRowNode())
            m_db.SetCurrentNode(n);
        emit selectionMoved();
    });
    connect(this, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* row) { OnDoubleClick(row); });
    connect(this, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        if (!itemAt(pos))
            return;
        // The row under the pointer becomes current first, so the menu's commands act on it; empty
        // space gets no menu.
        setCurrentItem(itemAt(pos));
        emit contextMenuAt(viewport()->mapToGlobal(pos));
    });
}

void CLView::Refill()
{
    // Taken before clear() removes the rows; later it is only compared, not followed.
    CTreeNode* keep = SelectedRowNode();
    m_filling = true;
    clear();
    if (m_tree.topLevelItemCount() > 0) {
        const auto& images = ItemImages();
        for (const ItemListRow& r : ListRows(m_db, m_tree.SelectedNode())) {
            auto* row = new QTreeWidgetItem(this, {QString::fromStdString(r.name), QString::fromStdString(r.type),
                                                   QString::fromStdString(r.address), QString::fromStdString(r.computer)});
            if (r.image >= 0 && r.image < images.size())
                row->setIcon(0, QIcon(images[r.image]));
            row->setData(0, kNodeRole, QVariant::fromValue(static_cast<void*>(r.node)));
            if (r.node == keep)
                setCurrentItem(row);
        }
    }
    m_filling = false;
}

CTreeNode* CLView::RowNode(int index) const
{
    QTreeWidgetItem* row = topLevelItem(index);
    return row ? m_tree.Live(static_cast<CTreeNode*>(row->data(0, kNodeRole).value<void*>())) : nullptr;
}

CTreeNode* CLView::SelectedRowNode() const
{
    QTreeWidgetItem* row = currentItem();
    if (!row || !row->isSelected())
        return nullptr;
    return RowNode(indexOfTopLevelItem(row));
}

void CLView::OnDoubleClick(QTreeWidgetItem* row)
{
    CTreeNode* node = RowNode(indexOfTopLevelItem(row));
    if (!node)
        return;
    // A user without children opens its settings; a group, even an empty one, or a node with
    // children is descended into.
    if (!node->children.empty() || node->item->GetType() != kItemUser) {
        m_tree.ExpandNode(node);
        m_tree.SelectNode(node);
        emit descended();
        return;
    }
    EditSettings();
}

void CLView::GoUp()
{
    CTreeNode* at = m_tree.SelectedNode();
    if (!at)
        at = m_tree.Live(m_db.Root());
    if (at && at->parent) {
        m_tree.SelectNode(at->parent);
        emit descended();
    }
}

void CLView::InsertItem(bool user)
{
    CTreeNode* selected = SelectedRowNode();
    CTreeNode* target = ListInsertTarget(selected, RowNode(0), m_db.CurrentNode());
    // The insert works with target as the current node; the old selection returns afterwards if
    // its node still lives.
    m_db.SetCurrentNode(target);
    m_tree.InsertItem(user, target);
    if (selected && m_tree.Live(selected))
        m_db.SetCurrentNode(selected);
}

void CLView::EditSettings()
{
    CTreeNode* node = SelectedRowNode();
    if (!node)
        return;
    CTreeNode* saved = m_db.CurrentNode();
    m_tree.EditSettings(node);
    // The edit can change the tree, so the saved pointer goes through Live before it becomes
    // current again.
    m_db.SetCurrentNode(m_tree.Live(saved));
}

void CLView::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Backspace:
        GoUp();
        return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        EditSettings();
        return;
    default:
        QTreeWidget::keyPressEvent(event);
    }
}

void CLView::focusInEvent(QFocusEvent* event)
{
    QTreeWidget::focusInEvent(event);
    // Focus alone makes the list the frame's active view, even when no selection changed.
    emit selectionMoved();
}

} // namespace vs
