#pragma once

#include <QWidget>

namespace Zentarik
{
class Algorithm;

/// A panel of the host's user interface.
class Controller : public QWidget
{
    Q_OBJECT
public:
    explicit Controller(QWidget* parent = nullptr);
    ~Controller() override;

    /// Builds the panel's content; the host calls it once after creating the controller.
    virtual void init();
};

/// The panel that lets the user drive one algorithm. The algorithm must outlive the panel.
class AlgorithmController : public Controller
{
    Q_OBJECT
public:
    explicit AlgorithmController(Algorithm* algorithm, QWidget* parent = nullptr);
    ~AlgorithmController() override;

    Algorithm* algorithm() const { return m_algorithm; }

private:
    Algorithm* m_algorithm;
};

} // namespace Zentarik
