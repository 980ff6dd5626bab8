/*
 * Gives the host's panels a widget base with an empty default init, and ties an algorithm panel to
 * its algorithm through a non-owning pointer.
 */
#include <ZentarikLib/Controller.h>

namespace Zentarik
{

Controller::Controller(QWidget* parent) : QWidget(parent) {}

Controller::~Controller() = default;

void Controller::init() {}

AlgorithmController::AlgorithmController(Algorithm* algorithm, QWidget* parent)
    : Controller(parent), m_algorithm(algorithm)
{
}

AlgorithmController::~AlgorithmController() = default;

} // namespace Zentarik
