"""Coils that move as rigid bodies and their field, under the names they
have always had here: the motions are in `coil_motion`, their field in
`composition`."""

from .coil_motion import CoilMotion, MovingCoil, VariableTriple
from .composition import CoilPiece, CoilSources, check_composition_order

__all__ = ["CoilMotion", "CoilPiece", "CoilSources", "MovingCoil", "VariableTriple", "check_composition_order"]
